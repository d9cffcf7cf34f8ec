/*
 * Writes through a real Log into a sandbox folder and reads the files back, checking that secrets
 * are scrubbed, that files rotate and that the tail reads across them. Lines pass through a queue,
 * so a test flushes or destroys the Log before it looks at the files. The last two tests check the
 * wording of settings changes and that the app logs a status only when it changes.
 */
#include "core/app/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/app.h"
#include "support/sandbox.h"

namespace tallowmere {
namespace {

class LogTest : public test::Sandbox {
 protected:
  fs::path dir() const { return root() / "logs"; }
  std::string all_files() {
    std::string text;
    for (auto& entry : fs::directory_iterator(dir())) text += slurp(entry.path());
    return text;
  }
};

TEST_F(LogTest, EveryFormOfTheSyncCodeIsScrubbed) {
  // Picked so that each form differs: the blanks at the ends go when trimmed, the quote becomes \"
  // in JSON, and in a URL the space, slash and quote become %20, %2F and %22.
  const std::string code = " tlw_a b/c\"d ";
  Log log(dir());
  ASSERT_FALSE(log.error()) << *log.error();
  log.set_secret(code);
  const std::vector<std::string> carriers = {
      "as typed: [" + code + "]",
      "trimmed: tlw_a b/c\"d.",
      "json: {\"syncCode\":\"tlw_a b/c\\\"d\"}",
      "url: https://app.example/?code=tlw_a%20b%2Fc%22d",
      "url with the blanks: %20tlw_a%20b%2Fc%22d%20",
  };
  for (const auto& line : carriers) log.info(line);
  // A code changed later is scrubbed too, and so is the earlier one.
  log.set_secret("second-code");
  log.warn("server said: unknown code second-code");
  log.flush();
  const std::string text = slurp(log.file());
  // Pieces of the codes rather than whole ones, so that a code scrubbed only in part is caught
  // too.
  for (const char* trace : {"tlw_a", "b/c", "b%2Fc", "second-code"}) {
    EXPECT_EQ(text.find(trace), std::string::npos) << trace << " in\n" << text;
  }
  EXPECT_NE(text.find("url: https://app.example/?code=***"), std::string::npos) << text;
  EXPECT_NE(text.find("unknown code ***"), std::string::npos) << text;
  EXPECT_NE(text.find("warning server said"), std::string::npos) << text;
}

TEST_F(LogTest, RotatesAtOneMebibyteOverFiveFilesAndTheTailSpansThem) {
  {
    // The inner block ends the Log's life before the files are counted and measured.
    Log log(dir());
    // Each line has at least 207 bytes, so 30000 of them pass 6.2 million, against 5242880 for
    // five full files.
    const std::string pad(200, '.');
    // Some 7 MiB: more than the five files can hold.
    for (int i = 0; i < 30000; ++i) {
      log.info("line " + std::to_string(i) + " " + pad);
      // The queue gives way to the newest lines when it overflows.
      if (i % (LOG_QUEUE_LINES / 2) == 0) log.flush();
    }
  }
  std::size_t files = 0;
  for (auto& entry : fs::directory_iterator(dir())) {
    ++files;
    EXPECT_LE(fs::file_size(entry.path()), LOG_FILE_BYTES) << entry.path();
  }
  EXPECT_EQ(files, LOG_FILES);
  // The newest file has no number, so the fourth numbered one is the oldest of five.
  ASSERT_TRUE(fs::exists(dir() / "tallowmere.4.log"));

  const auto newest = last_log_lines(dir(), 1);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_NE(newest[0].find("line 29999 "), std::string::npos) << newest[0];
  // More lines than the newest file holds: they come from the older ones, in order.
  const std::size_t in_newest = [&] {
    std::size_t n = 0;
    for (char c : slurp(dir() / LOG_FILE_NAME)) n += c == '\n';
    return n;
  }();
  // Ten more than the newest file holds, so the read has to cross into the file before it.
  auto lines = last_log_lines(dir(), in_newest + 10);
  ASSERT_EQ(lines.size(), in_newest + 10);
  auto number = [](const std::string& line) {
    auto at = line.find("line ") + 5;
    return std::stoi(line.substr(at, line.find(' ', at) - at));
  };
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LT(number(lines[i - 1]), number(lines[i])) << lines[i - 1] << "\n" << lines[i];
  }
}

TEST_F(LogTest, SettingsChangesNameTheSyncCodeOnlyAsSetChangedOrCleared) {
  Config none{"http://127.0.0.1:3000", "", "", "normal"};
  Config one = none;
  one.sync_code = "code-one";
  Config two = one;
  two.sync_code = "code-two";
  two.sync_preset = "smooth";
  two.auto_session = true;
  struct Case {
    Config before, after;
    std::vector<std::string> lines;
  };
  // Equal settings give no lines. The other presets and switches show their new value, but the
  // code's line tells only what happened to it.
  const Case cases[] = {
      {none, none, {}},
      {none, one, {"setting syncCode: set"}},
      {one,
       two,
       {"setting syncCode: changed", "setting syncPreset: \"smooth\"", "setting autoSession: on"}},
      {two,
       none,
       {"setting syncCode: cleared", "setting syncPreset: \"normal\"", "setting autoSession: off"}},
  };
  for (const auto& c : cases) EXPECT_EQ(config_changes(c.before, c.after), c.lines);
}

TEST_F(LogTest, TheAppLogsEachStatusChangeOnce) {
  auto log = std::make_shared<Log>(dir());
  AppHandle app = make_app(root() / "config" / "tallowmere" / "config.json", nullptr, log, "test");
  // Five equal updates stand for a failure that repeats each cycle; only the first differs from
  // the status before it, so each line must appear once.
  for (int cycle = 0; cycle < 5; ++cycle) {
    app.state->update_status(Emit::Yes, [](StatusSnapshot& s) {
      s.game_detected = true;
      s.last_error = "upload failed: 503 Service Unavailable: down";
    });
  }
  app.state->update_status(Emit::Yes, [](StatusSnapshot& s) { s.last_error.reset(); });
  log->flush();
  const std::string text = slurp(log->file());
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("test started: Tallowmere " TALLOWMERE_VERSION " on "), 1u) << text;
  EXPECT_EQ(count("game detected"), 1u) << text;
  EXPECT_EQ(count("warning error: upload failed: 503 Service Unavailable: down"), 1u) << text;
  EXPECT_EQ(count("error cleared"), 1u) << text;
}

}  // namespace
}  // namespace tallowmere
