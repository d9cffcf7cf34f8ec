// The stand-in game's one loop, with a real se-sim process: console lines, frames and debugger
// clients served together, and how the game ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "protocol/debugger_messages.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

class SeSimLoopTest : public test::Sandbox {
 protected:
  std::unique_ptr<test::ChildProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), {TALLOWMERE_SE_SIM_PATH, "--data-dir", (root() / "se").string()});
    return std::make_unique<test::ChildProcess>(args);
  }
  static std::optional<std::string> line_with(test::ChildProcess& game, const std::string& part) {
    return game.read_until([&](const std::string& l) { return l.find(part) != std::string::npos; },
                           10s);
  }
  // Connects to the debugger port the game announced.
  static int connect_to(test::ChildProcess& game) {
    auto line = line_with(game, "sim: debugger: listening on");
    std::smatch m;
    if (!line || !std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(m[1])));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void send_frame(int fd, const Bytes& payload) {
    Bytes frame = encode_frame(payload);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }
};

// Frames keep running while the console and a debugger client are served, and a client that goes
// away mid-answer costs the game nothing.
TEST_F(SeSimLoopTest, ServesConsoleAndDebuggerBetweenRunningFrames) {
  auto game = start({"--debugger-port", "0"});
  int fd = connect_to(*game);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(line_with(*game, "client 1 connected"));

  game->write_line(
      "/eval ticks = 0; Ext.Events.Tick:Subscribe(function() ticks = ticks + 1;"
      " if ticks == mark then Ext.Utils.Print('frames still run') end end)");
  ASSERT_TRUE(line_with(*game, "sim: = "));
  send_frame(fd, encode_connect_request(4));
  send_frame(fd, encode_evaluate_request(2, "string.rep('x', 1 << 20)"));
  ASSERT_TRUE(line_with(*game, "client 1 evaluate #2: = xxx"));
  ::close(fd);  // without reading the answer
  EXPECT_TRUE(line_with(*game, "client 1 gone: "));
  game->write_line("/eval mark = ticks + 3");
  EXPECT_TRUE(line_with(*game, "frames still run"));
  game->write_line("/quit");
  EXPECT_EQ(game->wait(10s), 0);
}

TEST_F(SeSimLoopTest, EndsAsItsOptionsSay) {
  spit(root() / "tick.lua", "Ext.Events.Tick:Subscribe(function() Ext.Utils.Print('tick') end)");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool close_input;  // after a console line
    int ticks;         // printed before the exit
  };
  const std::vector<Case> cases = {
      {"a frame count, unpaced", {"--virtual-clock", "--frames", "3"}, false, 3},
      {"a frame count, paced", {"--fps", "200", "--frames", "2"}, false, 2},
      {"step mode at the end of its input", {"--step-mode"}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = c.args;
    args.insert(args.end(), {"--load", (root() / "tick.lua").string()});
    auto game = start(args);
    if (c.close_input) {
      game->write_line("/step 1");
      game->close_stdin();
    }
    int ticks = 0;
    while (auto line = game->read_line(10s)) ticks += *line == "tick";
    EXPECT_EQ(ticks, c.ticks);
    EXPECT_EQ(game->wait(10s), 0);
  }
}

// The stand-in holds its fixtures to the game's tables: a component, field or label the game lacks,
// and a value of another type than the field's, are refused with the name, when a fixture is
// loaded and when a value is changed.
TEST_F(SeSimLoopTest, RefusesFixtureValuesTheGameCannotHold) {
  const struct {
    const char* set;  // "/set" arguments: entity, pointer, value
    const char* error;
  } cases[] = {
      {"tav-idol /Value/Rarity {\"$enum\": \"Rare\", \"value\": 3}",
       "Value.Rarity: {\"$enum\":\"Rare\",\"value\":3} is not a uint8"},
      {"tav-idol /Value/Rarity 300", "Value.Rarity: 300 is not a uint8"},
      {"tav /Health/Hp \"28\"", "Health.Hp: \"28\" is not a int32"},
      {"tav /Health/Hp 2.5", "Health.Hp: 2.5 is not a int32"},
      {"tav /Health/Armour 3", "Health has no field Armour in the game"},
      {"tav /IsPlayer {}", "no component IsPlayer in the game"},
      {"tav /CustomName/Name 5", "CustomName.Name: 5 is not a string"},
      {"tav /Level/RootLevel \"level-wld-main-a\"",
       "Level.RootLevel: \"level-wld-main-a\" is not a EntityHandle"},
      {"tav /Tag/Tags \"uuid\"", "Tag.Tags: \"uuid\" is not a Guid[]"},
      {"tav /StatusContainer/Statuses []",
       "StatusContainer.Statuses: [] is not a table<EntityHandle,FixedString>"},
      {"tav /Resistances/Resistances/1 {\"$bitfield\": [\"CanLongRest\"]}",
       "Resistances.Resistances[]: the label CanLongRest is not one of ResistanceBoostFlags"},
      {"tav /CanDoRest/Flags {\"$enum\": \"CanLongRest\"}",
       "CanDoRest.Flags: {\"$enum\":\"CanLongRest\"} is not a RestFlags"},
      {"tav /Health/Hp {\"$raise\": \"unreadable\"}", nullptr},  // a read that fails fits
  };
  auto game = start({"--step-mode", "--fixture", "party"});
  for (const auto& c : cases) {
    game->write_line(std::string("/set ") + c.set);
    auto reply = line_with(*game, "sim: ");
    ASSERT_TRUE(reply) << c.set;
    if (c.error) {
      EXPECT_EQ(*reply, std::string("sim: error: ") + c.error) << c.set;
    } else {
      EXPECT_EQ(reply->rfind("sim: set ", 0), 0u) << *reply;
    }
  }
  game->close_stdin();
  EXPECT_EQ(game->wait(10s), 0);

  spit(root() / "bad.json", R"({"entities": [{"$id": "m", "Health": {"Hp": "full"}}]})");
  test::ChildProcess refused({"/bin/sh", "-c",
                              std::string("exec \"$0\" --step-mode --data-dir \"$1\" --fixture "
                                          "\"$2\" 2>&1"),
                              TALLOWMERE_SE_SIM_PATH, (root() / "se").string(),
                              (root() / "bad.json").string()});
  EXPECT_EQ(refused.read_line(10s), "bg3: fixture: entity m: Health.Hp: \"full\" is not a int32");
  EXPECT_EQ(refused.wait(10s), 2);
}

}  // namespace
}  // namespace tallowmere
