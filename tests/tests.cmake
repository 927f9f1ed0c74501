# The test suite: one GoogleTest binary, the small fixture programs it runs as
# children, and the end-to-end tests of the real binary.

# Fixture programs, built next to the test binary; tests find them through
# TARNWICK_FIXTURE_DIR.
set(TARNWICK_FIXTURES
  emit
  mcp_print
  api_gate
  family
  no_io_uring
)
foreach(fixture ${TARNWICK_FIXTURES})
  add_executable(fixture_${fixture} tests/fixtures/${fixture}.cpp)
  set_target_properties(fixture_${fixture} PROPERTIES
    OUTPUT_NAME ${fixture} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures)
endforeach()

set(TARNWICK_TEST_SOURCES
  # facilities
  tests/log/log_test.cpp
  tests/flags/flags_test.cpp
  tests/cancel/context_test.cpp
  tests/heap/trimmer_test.cpp
  tests/support/subprocess.cpp
  tests/support/service.cpp
  tests/support/recording_exchange.cpp
  tests/e2e/entry_test.cpp
  # json
  tests/json/writer_test.cpp
  tests/json/reader_test.cpp
  tests/json/test_suite_test.cpp
  # process
  tests/process/process_test.cpp
  # http
  tests/http/test_client.cpp
  tests/http/ring_test.cpp
  tests/http/sniff_test.cpp
  tests/http/path_test.cpp
  tests/http/request_head_test.cpp
  tests/http/chunked_test.cpp
  tests/http/response_head_test.cpp
  tests/http/response_encoder_test.cpp
  tests/http/body_reader_test.cpp
  tests/http/target_test.cpp
  tests/http/listen_address_test.cpp
  tests/http/server_test.cpp
  # config / executor
  tests/sync/queue_test.cpp
  tests/config/whitelist_test.cpp
  tests/executor/build_test.cpp
  tests/executor/slots_test.cpp
  tests/executor/line_cutter_test.cpp
  tests/executor/runner_test.cpp
  # mcp
  tests/mcp/line_scanner_test.cpp
  tests/mcp/loop_test.cpp
  tests/mcp/tools_test.cpp
  tests/mcp/binary_test.cpp
  tests/mcp/calls_test.cpp
  tests/mcp/http_test.cpp
  tests/mcp/modern_test.cpp
  # metrics and audit
  tests/observe/metrics_test.cpp
  tests/observe/audit_test.cpp
  # api
  tests/api/run_handler_test.cpp
  tests/api/whitelist_api_test.cpp
  tests/api/pages_test.cpp
  tests/e2e/http_server_test.cpp
  # access
  tests/access/tokens_test.cpp
  tests/access/guard_test.cpp
  tests/e2e/access_test.cpp
  tests/e2e/io_backend_test.cpp
  # fault
  tests/fault/http_fault_test.cpp
  tests/fault/mcp_fault_test.cpp
  tests/fault/mcp_http_fault_test.cpp
)
add_executable(tarnwick_tests ${TARNWICK_TEST_SOURCES})
target_include_directories(tarnwick_tests PRIVATE tests)
target_link_libraries(tarnwick_tests PRIVATE tarnwick_core GTest::gtest GTest::gtest_main GTest::gmock)
target_compile_definitions(tarnwick_tests PRIVATE
  TARNWICK_FIXTURE_DIR="${CMAKE_BINARY_DIR}/fixtures"
  TARNWICK_BINARY="$<TARGET_FILE:tarnwick>"
  TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TARNWICK_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/tests/testdata")
foreach(fixture ${TARNWICK_FIXTURES})
  add_dependencies(tarnwick_tests fixture_${fixture})
endforeach()
add_dependencies(tarnwick_tests tarnwick)

# In-process tests run in one process. Tests named E2E* start the real binary on the
# fixed port 8084, so they run on their own under a lock.
add_test(NAME unit COMMAND tarnwick_tests --gtest_filter=-E2E*)
add_test(NAME e2e COMMAND tarnwick_tests --gtest_filter=E2E*)
# The HTTP server's own tests again with the loops on the reactor alone, as they run where
# io_uring cannot be set up (the unit run above has them on io_uring).
add_test(NAME http_epoll COMMAND tarnwick_tests --gtest_filter=HttpServer*)
set_tests_properties(http_epoll PROPERTIES ENVIRONMENT TARNWICK_TEST_EPOLL=1)
set_tests_properties(e2e PROPERTIES RESOURCE_LOCK port8084)

# prometheus: Debian's Prometheus server on a port of its own scrapes the binary on 8084 and
# the figures are read back through its query API.
add_test(NAME prometheus COMMAND ${CMAKE_SOURCE_DIR}/tests/metrics/prometheus.sh
         $<TARGET_FILE:tarnwick>)
set_tests_properties(prometheus PROPERTIES RESOURCE_LOCK port8084 TIMEOUT 120)
# The same over TLS, with and without a client certificate.
add_test(NAME prometheus_tls COMMAND ${CMAKE_SOURCE_DIR}/tests/metrics/prometheus_tls.sh
         $<TARGET_FILE:tarnwick>)
set_tests_properties(prometheus_tls PROPERTIES RESOURCE_LOCK port8084 TIMEOUT 120)

# tls: the binary speaking TLS with certificates the script makes (openssl): curl on every
# route, openssl s_client rows, stalled and garbage handshakes, client certificates, reload.
add_test(NAME tls COMMAND ${CMAKE_SOURCE_DIR}/tests/tls/tls.sh $<TARGET_FILE:tarnwick>)
set_tests_properties(tls PROPERTIES RESOURCE_LOCK port8084 TIMEOUT 180)

# mcp: the official MCP TypeScript SDK client (pinned in tests/mcp_sdk/package-lock.json)
# drives `tarnwick -mode mcp` over stdio, and the HTTP mode's /mcp over Streamable HTTP. `npm ci` installs the pinned clients (v1 and v2) first.
find_program(TARNWICK_NPM npm)
find_program(TARNWICK_NODE node)
if(TARNWICK_NPM AND TARNWICK_NODE)
  add_test(NAME mcp_sdk_install
    COMMAND ${TARNWICK_NPM} ci --no-audit --no-fund
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/mcp_sdk)
  set_tests_properties(mcp_sdk_install PROPERTIES FIXTURES_SETUP mcp_sdk TIMEOUT 600)
  add_test(NAME mcp_sdk_interop
    COMMAND ${CMAKE_COMMAND} -E env TARNWICK_BINARY=$<TARGET_FILE:tarnwick>
            ${TARNWICK_NODE} --test interop.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/mcp_sdk)
  set_tests_properties(mcp_sdk_interop PROPERTIES FIXTURES_REQUIRED mcp_sdk TIMEOUT 300)
  # The same client over Streamable HTTP against the binary on 127.0.0.1:8084/mcp.
  add_test(NAME mcp_sdk_http
    COMMAND ${CMAKE_COMMAND} -E env TARNWICK_BINARY=$<TARGET_FILE:tarnwick>
            ${TARNWICK_NODE} --test http.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/mcp_sdk)
  set_tests_properties(mcp_sdk_http PROPERTIES
    FIXTURES_REQUIRED mcp_sdk RESOURCE_LOCK port8084 TIMEOUT 300)
  # And with access tokens configured: in with the bearer header, refused without it.
  add_test(NAME mcp_sdk_access
    COMMAND ${CMAKE_COMMAND} -E env TARNWICK_BINARY=$<TARGET_FILE:tarnwick>
            ${TARNWICK_NODE} --test access.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/mcp_sdk)
  set_tests_properties(mcp_sdk_access PROPERTIES
    FIXTURES_REQUIRED mcp_sdk RESOURCE_LOCK port8084 TIMEOUT 300)
  # And over TLS: https://127.0.0.1:8084/mcp with a test CA the client trusts.
  add_test(NAME mcp_sdk_https
    COMMAND ${CMAKE_COMMAND} -E env TARNWICK_BINARY=$<TARGET_FILE:tarnwick>
            ${CMAKE_SOURCE_DIR}/tests/mcp_sdk/https.sh
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/mcp_sdk)
  set_tests_properties(mcp_sdk_https PROPERTIES
    FIXTURES_REQUIRED mcp_sdk RESOURCE_LOCK port8084 TIMEOUT 300)
  # The v2 client of the same SDK at the stateless revision (auto and pinned negotiation) and
  # in its default handshake mode, over stdio and over /mcp on 127.0.0.1:8084.
  add_test(NAME mcp_sdk_modern
    COMMAND ${CMAKE_COMMAND} -E env TARNWICK_BINARY=$<TARGET_FILE:tarnwick>
            ${TARNWICK_NODE} --test modern.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/mcp_sdk)
  set_tests_properties(mcp_sdk_modern PROPERTIES
    FIXTURES_REQUIRED mcp_sdk RESOURCE_LOCK port8084 TIMEOUT 300)
else()
  # Without node and npm the interop tests cannot run; fail them rather than skip quietly.
  add_test(NAME mcp_sdk_interop COMMAND ${CMAKE_COMMAND} -E false)
  add_test(NAME mcp_sdk_http COMMAND ${CMAKE_COMMAND} -E false)
  add_test(NAME mcp_sdk_access COMMAND ${CMAKE_COMMAND} -E false)
  add_test(NAME mcp_sdk_https COMMAND ${CMAKE_COMMAND} -E false)
  add_test(NAME mcp_sdk_modern COMMAND ${CMAKE_COMMAND} -E false)
endif()

# mcp_inspector: the official MCP Inspector's CLI (pinned in tests/mcp_inspector/
# package-lock.json; it asks for Node 22 but its CLI runs on Debian's Node 20) at the stateless
# revision, over stdio and over /mcp on 127.0.0.1:8084.
if(TARNWICK_NPM AND TARNWICK_NODE)
  add_test(NAME mcp_inspector_install
    COMMAND ${TARNWICK_NPM} ci --no-audit --no-fund
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/mcp_inspector)
  set_tests_properties(mcp_inspector_install PROPERTIES
    FIXTURES_SETUP mcp_inspector TIMEOUT 600)
  add_test(NAME mcp_inspector
    COMMAND ${CMAKE_COMMAND} -E env TARNWICK_BINARY=$<TARGET_FILE:tarnwick>
            ${TARNWICK_NODE} --test inspector.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/mcp_inspector)
  set_tests_properties(mcp_inspector PROPERTIES
    FIXTURES_REQUIRED mcp_inspector RESOURCE_LOCK port8084 TIMEOUT 300)
else()
  add_test(NAME mcp_inspector COMMAND ${CMAKE_COMMAND} -E false)
endif()

# browser: Debian's chromium driven by playwright-core (pinned in tests/browser/
# package-lock.json) against the binary on 127.0.0.1:8084, started from the source tree so
# that templates/ is found. Screenshots land in the build directory under browser/.
if(TARNWICK_NPM AND TARNWICK_NODE)
  add_test(NAME browser_install
    COMMAND ${CMAKE_COMMAND} -E env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
            ${TARNWICK_NPM} ci --no-audit --no-fund
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/browser)
  set_tests_properties(browser_install PROPERTIES FIXTURES_SETUP browser_npm TIMEOUT 600)
  add_test(NAME browser
    COMMAND ${CMAKE_SOURCE_DIR}/tests/browser/run.sh $<TARGET_FILE:tarnwick>
            ${CMAKE_BINARY_DIR}/browser)
  set_tests_properties(browser PROPERTIES
    FIXTURES_REQUIRED browser_npm RESOURCE_LOCK port8084 TIMEOUT 600)
else()
  add_test(NAME browser COMMAND ${CMAKE_COMMAND} -E false)
endif()
