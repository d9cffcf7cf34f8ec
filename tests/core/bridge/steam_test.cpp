/*
 * Checks how the Steam library list is read and how the game's prefix is found through it. The
 * first test feeds text straight to the parser and touches no disk. The fixture tests build Steam
 * folders in the sandbox, write a library list, add prefixes and then ask steam_game_prefix()
 * which one it picks. Within a test the steps build on each other: folders added or removed
 * earlier decide the later answers, so their order matters.
 */
#include "core/bridge/steam.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace tallowmere {
namespace {

TEST(LibraryFoldersTest, Parsing) {
  using Paths = std::vector<fs::path>;
  struct Case {
    const char* name;
    std::string vdf;
    std::optional<Paths> libraries;
  };
  // An empty list and a refused text are different results: a well-formed file with no entries
  // gives an empty vector, while broken text or another root key gives nullopt. In the older
  // layout a numbered key holds the path itself, so the other keys beside it must not be taken for
  // libraries.
  const Case cases[] = {
      {"several libraries, in file order",
       R"("libraryfolders"
{
	"0"
	{
		"path"		"/home/deck/.local/share/Steam"
		"label"		""
		"apps"
		{
			"1086940"		"150000000000"
		}
	}
	"1"
	{
		"label"		"SD card"
		"path"		"/run/media/mmcblk0p1"
	}
}
)",
       Paths{"/home/deck/.local/share/Steam", "/run/media/mmcblk0p1"}},
      {"escaped backslashes and quotes",
       R"("libraryfolders" { "0" { "path" "/games/Steam \\ \"main\"" } "1" { "path" "D:\\SteamLibrary" } })",
       Paths{"/games/Steam \\ \"main\"", "D:\\SteamLibrary"}},
      {"the older layout, keys in other case, comments",
       "// written by Steam\n\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\"1700000000\"\n"
       "\t\"ContentStatsID\"\t\"-42\"\n\t\"1\"\t\"/mnt/games/SteamLibrary\"\n}\n",
       Paths{"/mnt/games/SteamLibrary"}},
      {"no libraries", R"("libraryfolders" { })", Paths{}},
      {"an entry without a path", R"("libraryfolders" { "0" { "label" "x" } "1" { "path" "/b" } })",
       Paths{"/b"}},
      {"unterminated string", R"("libraryfolders" { "0" { "path" "/home/deck )", std::nullopt},
      {"unbalanced braces", R"("libraryfolders" { "0" { "path" "/a" } )", std::nullopt},
      {"a stray closing brace", R"("libraryfolders" { } })", std::nullopt},
      {"a key without a value", R"("libraryfolders" { "0" })", std::nullopt},
      {"another document", R"("appstate" { "appid" "1086940" })", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_library_folders(c.vdf), c.libraries) << c.name;
  }
}

class SteamPrefixTest : public test::Sandbox {
 protected:
  fs::path make_prefix(const fs::path& library) {
    fs::path pfx = library / "steamapps/compatdata/1086940/pfx";
    fs::create_directories(pfx);
    return pfx;
  }
  // Keys are numbered from 0 in the order given. Paths go in unescaped, so they must hold no quote
  // or backslash.
  void list(const fs::path& client, const std::vector<fs::path>& libraries) {
    std::string vdf = "\"libraryfolders\"\n{\n";
    for (std::size_t i = 0; i < libraries.size(); ++i) {
      vdf += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i].string() +
             "\"\n\t}\n";
    }
    spit(client / "steamapps/libraryfolders.vdf", vdf + "}\n");
  }
  fs::path steam() const { return home() / ".steam/steam"; }
  fs::path share() const { return home() / ".local/share/Steam"; }
};

TEST_F(SteamPrefixTest, FirstLibraryWithTheGamesPrefix) {
  EXPECT_EQ(steam_game_prefix(home()), std::nullopt) << "no Steam at all";

  list(steam(), {steam(), root() / "card", root() / "disk"});
  // A prefix for another app id, so a compatdata folder alone must not make the card match.
  fs::create_directories(root() / "card/steamapps/compatdata/2000/pfx");
  fs::path disk_pfx = make_prefix(root() / "disk");
  EXPECT_EQ(steam_game_prefix(home()), disk_pfx) << "only the third library has the game's prefix";

  fs::path card_pfx = make_prefix(root() / "card");
  EXPECT_EQ(steam_game_prefix(home()), card_pfx) << "libraries in the file's order";

  fs::path own_pfx = make_prefix(share());
  EXPECT_EQ(steam_game_prefix(home()), card_pfx) << "~/.steam/steam before ~/.local/share/Steam";

  // This also removes the only list, so the card and disk prefixes can no longer be reached,
  // though they still exist.
  fs::remove_all(steam());
  EXPECT_EQ(steam_game_prefix(home()), own_pfx) << "~/.local/share/Steam is its own library";
}

// A Steam Deck with the game on its SD card: the card's library holds the game, while Proton's
// prefix for it may be in the main Steam folder's compatdata, which the list names first.
TEST_F(SteamPrefixTest, GameOnTheCardPrefixInTheMainFolder) {
  fs::create_directories(share());
  // create_directory_symlink makes no parent folders, so the link's parent has to exist first.
  fs::create_directories(home() / ".steam");
  fs::create_directory_symlink(share(), steam());
  fs::path card = root() / "run/media/mmcblk0p1";
  list(share(), {share(), card});
  spit(card / "steamapps/appmanifest_1086940.acf", "\"AppState\" { \"appid\" \"1086940\" }\n");
  fs::create_directories(card / "steamapps/common/Baldurs Gate 3/bin");
  // An empty compatdata beside the installed game: neither the manifest nor this folder may stand
  // in for the prefix itself.
  fs::create_directories(card / "steamapps/compatdata");
  fs::path main_pfx = make_prefix(share());
  EXPECT_EQ(steam_game_prefix(home()), main_pfx);

  // Where Steam made the prefix beside the game, on the card, that one is found.
  fs::remove_all(share() / "steamapps/compatdata");
  EXPECT_EQ(steam_game_prefix(home()), make_prefix(card));
}

TEST_F(SteamPrefixTest, ABrokenListLeavesTheClientFolder) {
  fs::path own_pfx = make_prefix(steam());
  make_prefix(root() / "card");
  // The text stops with two braces open, so the list is refused whole, as in the parser table, and
  // the card's path is not used.
  spit(steam() / "steamapps/libraryfolders.vdf",
       "\"libraryfolders\" { \"1\" { \"path\" \"" + (root() / "card").string() + "\" ");
  EXPECT_EQ(steam_game_prefix(home()), own_pfx);
}

}  // namespace
}  // namespace tallowmere
