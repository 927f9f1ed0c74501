// The two dashboard pages: templates read at every request, failures, escaping by context,
// sniffed content types and the method rules.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "api/api_test_util.h"
#include "support/log_lines.h"
#include "api/handler.h"
#include "config/whitelist.h"
#include "http/test_client.h"
#include "log/log.h"

namespace tarnwick::api {
namespace {

using http::testing::MakeRequest;
using http::testing::RawClient;
using http::testing::Response;
using http::testing::TestServer;
using tarnwick::testing::LogMessages;
using testing::AllSlotsTaken;
using testing::StderrCapture;
using testing::TempDir;
using testing::WriteFile;

// Without a line feed after it: the engine keeps the rest of the pragma's line.
const std::string kPragma = "{{%AUTOESCAPE context=\"HTML\"}}";

// One row whose every value tries to break out of where the template puts it.
const config::CommandTable kHostileTable{
    {"<b>\"x'&y", {"javascript:alert(1)", {"</script><i>"}, true, "red;}</style><u>"}},
};

// Serves both page handlers from a real server and reads the answers back over a raw client. The
// routes capture the fixture and look at dir_ and table_ on each request, so a test can point them
// elsewhere while the server runs, provided it does so between requests. The /default routes pass
// neither and leave the choice to the handlers.
class PagesTest : public ::testing::Test {
 protected:
  // The initialisers run before the body, so the buffers saved are the ones in place before the
  // streams are silenced.
  PagesTest() : cerrBuffer_(std::cerr.rdbuf()), clogBuffer_(std::clog.rdbuf()) {
    // As at the service's start-up: ctemplate's own parse messages go nowhere.
    log::SilenceLibraryStreams();
    http::Router router;
    router.Handle("/dashboard", [this](http::ResponseWriter& w, http::Request& r) {
      return DashboardHandler(w, r, dir_);
    });
    router.Handle("/dashboard/whitelist", [this](http::ResponseWriter& w, http::Request& r) {
      return WhitelistHandler(w, r, *table_, dir_);
    });
    router.Handle("/default/dashboard",
                  [](http::ResponseWriter& w, http::Request& r) { return DashboardHandler(w, r); });
    router.Handle("/default/whitelist",
                  [](http::ResponseWriter& w, http::Request& r) { return WhitelistHandler(w, r); });
    server_ = std::make_unique<TestServer>(std::move(router));
  }
  ~PagesTest() override {
    // The server goes first: its handlers use dir_ and table_, and the streams should stay
    // silenced until it can no longer write to them.
    server_.reset();
    std::cerr.rdbuf(cerrBuffer_);
    std::clog.rdbuf(clogBuffer_);
  }

  // Opens a new connection for each request. A HEAD answer can name a Content-Length but carries
  // no body, so the reader has to be told not to wait for one. A missing answer is recorded as a
  // failure and becomes an empty Response, so the caller's checks go on.
  Response Send(std::string_view method, std::string_view target) {
    RawClient client(server_->Port());
    EXPECT_TRUE(client.Send(MakeRequest(method, target)));
    auto response = client.ReadResponse(method == "HEAD");
    EXPECT_TRUE(response.has_value()) << method << " " << target;
    return response.value_or(Response{});
  }
  Response Get(std::string_view target) { return Send("GET", target); }

  void WriteTemplate(const std::string& name, const std::string& text) {
    WriteFile(tmp_.Path() + "/" + name, text);
  }

  std::streambuf* cerrBuffer_;
  std::streambuf* clogBuffer_;
  TempDir tmp_;
  // Made from tmp_, so it has to stay declared after it.
  std::string dir_ = tmp_.Dir();
  const config::CommandTable* table_ = &config::AllowedCommands;
  std::unique_ptr<TestServer> server_;
};

TEST_F(PagesTest, MissingOrMalformedTemplatesAnswer500AndLogOneLineEach) {
  const std::string kNotFound = "Failed find the template file";
  dir_ = tmp_.Path() + "/templates/";
  {
    StderrCapture err;
    for (const char* page : {"/dashboard", "/dashboard/whitelist"}) {
      Response r = Get(page);
      EXPECT_EQ(r.status, 500) << page;
      EXPECT_EQ(r.body, kNotFound) << page;
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << page;
    }
    EXPECT_EQ(LogMessages(err.Stop()), kNotFound + "\n" + kNotFound + "\n");
  }

  // A directory in place of the file, and templates the engine cannot parse.
  dir_ = tmp_.Dir();
  // The name exists but is a directory, so a check for existence alone would not catch it.
  std::filesystem::create_directory(tmp_.Path() + "/dashboard.html");
  const std::string broken[] = {
      kPragma + "<!DOCTYPE html>{{#Commands}}never closed",
      kPragma + "<!DOCTYPE html>{{Alias",
      kPragma + "<!DOCTYPE html>{{#Commands}}{{/FixedArgs}}",
      "<!DOCTYPE html>\n" + kPragma + "\nlate pragma",
  };
  StderrCapture err;
  EXPECT_EQ(Get("/dashboard").body, kNotFound);
  for (const std::string& text : broken) {
    WriteTemplate("whitelist.html", text);
    Response r = Get("/dashboard/whitelist");
    EXPECT_EQ(r.status, 500) << text;
    EXPECT_EQ(r.body, kNotFound) << text;
  }
  std::string expected;
  for (std::size_t i = 0; i < 1 + std::size(broken); ++i) expected += kNotFound + "\n";
  EXPECT_EQ(LogMessages(err.Stop()), expected);
}

TEST_F(PagesTest, EveryRequestReadsTheTemplateAgain) {
  WriteTemplate("dashboard.html", kPragma + "<!DOCTYPE html><p>first</p>");
  EXPECT_EQ(Get("/dashboard").body, "<!DOCTYPE html><p>first</p>");
  // The same path with new text: a template kept in memory would still answer "first". The final
  // line feed has to come through as well.
  WriteTemplate("dashboard.html", kPragma + "<!DOCTYPE html><p>second</p>\n");
  EXPECT_EQ(Get("/dashboard").body, "<!DOCTYPE html><p>second</p>\n");
  // Removing the file has to show at once too, and writing it again brings the page back without a
  // restart.
  std::filesystem::remove(tmp_.Path() + "/dashboard.html");
  StderrCapture err;
  EXPECT_EQ(Get("/dashboard").status, 500);
  EXPECT_EQ(LogMessages(err.Stop()), "Failed find the template file\n");
  WriteTemplate("dashboard.html", kPragma + "<!DOCTYPE html><p>back</p>");
  EXPECT_EQ(Get("/dashboard").body, "<!DOCTYPE html><p>back</p>");
}

TEST_F(PagesTest, TheContentTypeIsSniffedFromThePage) {
  // Both files are named .html, so the plain text row shows that the content decides. Case and
  // leading blanks do not matter, but markup that comes after other words does not count.
  struct Case {
    std::string text;
    std::string contentType;
  } cases[] = {
      {"<!DOCTYPE HTML>\n<p>x</p>", "text/html; charset=utf-8"},
      {"<!doctype html><p>x</p>", "text/html; charset=utf-8"},
      {" \n\t<HTML><body>x</body></HTML>", "text/html; charset=utf-8"},
      {"Plain words first, then <p>markup</p>", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    WriteTemplate("dashboard.html", kPragma + c.text);
    WriteTemplate("whitelist.html", kPragma + c.text);
    for (const char* page : {"/dashboard", "/dashboard/whitelist"}) {
      Response r = Get(page);
      EXPECT_EQ(r.status, 200) << page << c.text;
      EXPECT_EQ(r.body, c.text) << page;
      EXPECT_EQ(r.Header("Content-Type"), c.contentType) << page << c.text;
    }
  }
}

TEST_F(PagesTest, TheDashboardServesEveryMethodAlike) {
  const std::string page = "<!DOCTYPE html><title>t</title>";
  WriteTemplate("dashboard.html", kPragma + page);
  // Methods are case-sensitive in HTTP, so "get" is a method of its own, and it is served like the
  // rest.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "get"}) {
    Response r = Send(method, "/dashboard");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, page) << method;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << method;
  }
  Response head = Send("HEAD", "/dashboard");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Type"), "text/html; charset=utf-8");
  // The length a GET would have: 31 bytes for this page, though none are sent.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(page.size()));
}

TEST_F(PagesTest, TheWhitelistPageRefusesOtherMethodsWithoutReadingTheTemplate) {
  const std::string kBody = R"({"error":"The request isn't Get"})";
  // An apostrophe written as a six-character JSON escape would make this 38 bytes, so the size
  // pins the plain form.
  ASSERT_EQ(kBody.size(), 33u);
  // No template can be found here, so a handler that read it before checking the method would log
  // a line and break the empty-log check at the end.
  dir_ = tmp_.Path() + "/nowhere/";
  StderrCapture err;
  for (const char* method : {"POST", "PUT", "get", "DELETE"}) {
    Response r = Send(method, "/dashboard/whitelist");
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.body, kBody) << method;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << method;
  }
  Response head = Send("HEAD", "/dashboard/whitelist");
  EXPECT_EQ(head.status, 400);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  EXPECT_EQ(err.Stop(), "");
}

TEST_F(PagesTest, TheShippedWhitelistTemplateListsTheTableInAliasOrder) {
  dir_ = std::string(TARNWICK_SOURCE_DIR) + "/templates/";
  Response r = Get("/dashboard/whitelist");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  const std::size_t ls = r.body.find("data-alias=\"ls_all\"");
  const std::size_t ping = r.body.find("data-alias=\"ping\"");
  const std::size_t disk = r.body.find("data-alias=\"sys_disk\"");
  // npos is the largest value of its type, so without these checks a missing sys_disk would still
  // pass the order comparison below.
  ASSERT_NE(ls, std::string::npos);
  ASSERT_NE(ping, std::string::npos);
  ASSERT_NE(disk, std::string::npos);
  EXPECT_LT(ls, ping);
  EXPECT_LT(ping, disk);
  // The page, unlike the JSON view, shows paths and fixed arguments.
  EXPECT_NE(r.body.find("<code class=\"path\">/bin/ping</code>"), std::string::npos);
  EXPECT_NE(r.body.find("<code>-c</code><code>4</code>"), std::string::npos);
  EXPECT_NE(r.body.find("<code class=\"pattern\">^[a-zA-Z0-9.-]+$</code>"), std::string::npos);
  EXPECT_NE(r.body.find("data-allow=\"false\">false</span>"), std::string::npos);

  Response dashboard = Get("/dashboard");
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_EQ(dashboard.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(PagesTest, InsertedValuesAreEscapedForTheirContext) {
  table_ = &kHostileTable;
  // Puts the values in five kinds of place: element text, quoted attributes, link targets, script
  // strings and a style value.
  WriteTemplate("whitelist.html",
                kPragma +
                    "<!DOCTYPE html>\n"
                    "{{#Commands}}"
                    "<p>{{Alias}}</p>\n"
                    "<p title=\"{{Alias}}\" data-x='{{Alias}}'></p>\n"
                    "<a href=\"{{Path}}\">p</a><a href=\"/run?alias={{Alias}}\">q</a>\n"
                    "<script>var alias = '{{Alias}}'; var args = \"{{#FixedArgs}}{{Arg}}"
                    "{{/FixedArgs}}\";</script>\n"
                    "<style>p { color: {{ArgPattern}}; }</style>\n"
                    "{{/Commands}}");
  Response r = Get("/dashboard/whitelist");
  ASSERT_EQ(r.status, 200);
  // The same alias comes out as entities in markup and as \x escapes in the script. The
  // javascript: path is replaced by "#", and the style value loses everything but its letters,
  // leaving redstyleu.
  EXPECT_EQ(r.body,
            "<!DOCTYPE html>\n"
            "<p>&lt;b&gt;&quot;x&#39;&amp;y</p>\n"
            "<p title=\"&lt;b&gt;&quot;x&#39;&amp;y\" data-x='&lt;b&gt;&quot;x&#39;&amp;y'></p>\n"
            "<a href=\"#\">p</a><a href=\"/run?alias=&lt;b&gt;&quot;x&#39;&amp;y\">q</a>\n"
            "<script>var alias = '\\x3cb\\x3e\\x22x\\x27\\x26y'; var args = "
            "\"\\x3c/script\\x3e\\x3ci\\x3e\";</script>\n"
            "<style>p { color: redstyleu; }</style>\n");
}

TEST_F(PagesTest, TheDefaultDirectoryIsTemplatesUnderTheWorkingDirectory) {
  const std::filesystem::path before = std::filesystem::current_path();
  // The working directory belongs to the whole process, so changing it here moves the server as
  // well.
  std::filesystem::current_path(tmp_.Path());
  StderrCapture err;
  EXPECT_EQ(Get("/default/dashboard").status, 500);
  EXPECT_EQ(Get("/default/whitelist").status, 500);
  std::filesystem::create_directory(tmp_.Path() + "/templates");
  WriteFile(tmp_.Path() + "/templates/dashboard.html", kPragma + "<!DOCTYPE html>d");
  WriteFile(tmp_.Path() + "/templates/whitelist.html",
            kPragma + "<!DOCTYPE html>{{#Commands}}[{{Alias}}]{{/Commands}}");
  Response dashboard = Get("/default/dashboard");
  Response whitelist = Get("/default/whitelist");
  // Restored before the checks and before the temporary directory is removed, so that later tests
  // do not start in a directory that is gone.
  std::filesystem::current_path(before);
  EXPECT_EQ(dashboard.body, "<!DOCTYPE html>d");
  EXPECT_EQ(whitelist.body, "<!DOCTYPE html>[ls_all][ping][sys_disk]");
  // Only the two requests made before the templates existed log a line; the relative path is
  // resolved again on each request.
  EXPECT_EQ(LogMessages(err.Stop()),
            "Failed find the template file\nFailed find the template file\n");
}

TEST_F(PagesTest, BothPagesRenderWhileAllSlotsAreTaken) {
  WriteTemplate("dashboard.html", kPragma + "<!DOCTYPE html>d");
  WriteTemplate("whitelist.html", kPragma + "<!DOCTYPE html>{{#Commands}}{{Alias}} {{/Commands}}");
  // Holds the whole pool until the end of the test, so a page that needed a slot could not get
  // one.
  AllSlotsTaken slots;
  ASSERT_EQ(slots.Taken(), 20);
  EXPECT_EQ(Get("/dashboard").body, "<!DOCTYPE html>d");
  EXPECT_EQ(Get("/dashboard/whitelist").body, "<!DOCTYPE html>ls_all ping sys_disk ");
}

}  // namespace
}  // namespace tarnwick::api
