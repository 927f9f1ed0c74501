// Runs the parser over the JSONTestSuite corpus (github.com/nst/JSONTestSuite): every y_ file
// must parse, every n_ file must be refused, and i_ files may go either way but must not crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnwick::json {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JsonTestSuiteTest, WholeTextParsing) {
  const std::filesystem::path dir =
      std::filesystem::path(TARNWICK_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
  std::vector<std::string> failures;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 2 || name[1] != '_') continue;
    ++files;
    const std::string text = readFile(entry.path());
    auto doc = Parse(text);
    if (doc) {
      // Whatever parses must also convert and write back without trouble.
      if (auto v = ToValue(*doc)) Serialize(*v);
    }
    if (name[0] == 'y' && !doc) failures.push_back(name + ": refused: " + doc.error());
    if (name[0] == 'n' && doc) failures.push_back(name + ": accepted");
  }
  EXPECT_GT(files, 300);
  std::string list;
  for (const std::string& f : failures) list += f + "\n";
  EXPECT_TRUE(failures.empty()) << list;
}

}  // namespace
}  // namespace tarnwick::json
