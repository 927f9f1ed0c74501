// What the Node.js tests of the real binary share: waiting for the service they started to
// listen. Node's own modules only, so any test package may import it by its path.
import net from 'node:net';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves once a TCP connection to 127.0.0.1:`port` succeeds; throws after about five
// seconds of refusals.
export async function waitForPort(port = 8084) {
  for (let i = 0; i < 500; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => {
        s.destroy();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
    if (up) return;
    await sleep(10);
  }
  throw new Error('the service did not start listening');
}
