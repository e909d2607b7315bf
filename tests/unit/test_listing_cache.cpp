// The kept mailbox listings: against a model folder whose file system
// stamps changes in coarse clock ticks, a kept listing is never served for
// a folder that changed since, not even by changes inside one tick; one
// that is provably unchanged is reused; memory stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mailbox/folder_listing_cache.h"

namespace {

constexpr long long kMs = 1'000'000;

// Folders whose stamps come from a clock that moves in ticks (the time a
// file system stamps a change with lags the wall clock by up to one tick;
// some keep whole seconds, or two).
class ModelFolders : public ListingSource {
 public:
  explicit ModelFolders(long long tick) : tick_(tick) {}

  long long now = 1'000'123'456'789LL;  // the wall clock
  int listings = 0;                     // reads of a whole folder
  bool linksInside = false;             // what Names reports as not cacheable

  void Make(const std::string& folder) { Touch(folders_[folder]); }
  void Remove(const std::string& folder) { folders_.erase(folder); }
  void Add(const std::string& folder, const std::string& name) {
    Folder& f = folders_[folder];
    f.names.insert(name);
    Touch(f);
  }
  void Drop(const std::string& folder, const std::string& name) {
    Folder& f = folders_[folder];
    f.names.erase(name);
    Touch(f);
  }
  // A rename over an existing name: the same names, a changed folder.
  void Replace(const std::string& folder, const std::string& name) { Add(folder, name); }
  std::vector<std::string> Fresh(const std::string& folder) const {
    auto it = folders_.find(folder);
    return it == folders_.end() ? std::vector<std::string>{}
                                : std::vector<std::string>(it->second.names.begin(), it->second.names.end());
  }

  bool Stamp(const std::string& folder, platform::FolderStamp& stamp) override {
    auto it = folders_.find(folder);
    if (it == folders_.end()) return false;
    stamp = it->second.stamp;
    return true;
  }
  long long NowNs() override { return now; }
  std::vector<std::string> Names(const std::string& folder, bool& cacheable) override {
    ++listings;
    cacheable = !linksInside;
    return Fresh(folder);
  }

 private:
  struct Folder {
    std::set<std::string> names;
    platform::FolderStamp stamp;
  };
  void Touch(Folder& f) {
    long long coarse = now - now % tick_;
    f.stamp.inode = 7;
    f.stamp.modifiedNs = f.stamp.changedNs = coarse;
    f.stamp.size = static_cast<long long>(f.names.size()) * 32;  // as tmpfs does
  }
  long long tick_;
  std::map<std::string, Folder> folders_;
};

std::vector<std::string> Names(const SharedListing& listing) { return listing->names; }

TEST(ListingCache, AChangeInTheTickOfTheListingIsSeen) {
  // Each change keeps the folder's stamp (same tick, same size where the
  // size can stay), so only the rule for fresh stamps can find it.
  struct Case {
    const char* what;
    void (*change)(ModelFolders&);
  } cases[] = {
      {"add", [](ModelFolders& m) { m.Add("f", "b.in"); }},
      {"delete", [](ModelFolders& m) { m.Drop("f", "a.in"); }},
      {"replace", [](ModelFolders& m) { m.Replace("f", "a.in"); }},
      {"delete and add",
       [](ModelFolders& m) {
         m.Drop("f", "a.in");
         m.Add("f", "c.in");
       }},
  };
  for (const Case& c : cases) {
    ModelFolders model(10 * kMs);
    FolderListingCache cache(model, 8, 1000);
    model.Add("f", "a.in");
    model.now += 2 * kMs;
    EXPECT_EQ(Names(cache.Get("f")), model.Fresh("f")) << c.what;
    model.now += 1 * kMs;  // still the tick of the stamp
    c.change(model);
    model.now += 1 * kMs;
    EXPECT_EQ(Names(cache.Get("f")), model.Fresh("f")) << c.what;
    EXPECT_EQ(model.listings, 2) << c.what << ": the fresh-stamped listing was not kept";
  }
}

TEST(ListingCache, ASettledFolderIsListedOnceAndAChangeRelistsIt) {
  ModelFolders model(4 * kMs);
  FolderListingCache cache(model, 8, 1000);
  model.Add("f", "a.in");
  model.Add("f", "b.in");
  model.now += platform::kRacyStampNs + 5 * kMs;
  SharedListing first = cache.Get("f");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.Get("f"), first);
  EXPECT_EQ(model.listings, 1);

  model.now += 1 * kMs;
  model.Drop("f", "a.in");  // a later tick than the kept stamp
  EXPECT_EQ(Names(cache.Get("f")), std::vector<std::string>{"b.in"});
  EXPECT_EQ(model.listings, 2);

  cache.Forget("f");
  model.now += platform::kRacyStampNs + 5 * kMs;
  cache.Get("f");
  cache.Get("f");
  EXPECT_EQ(model.listings, 3);
}

TEST(ListingCache, NoStaleListingInAnyMixOfChangesAndTimes) {
  // Random changes, commands and clock steps (zero, inside a tick, across
  // the fresh-stamp margin) on a few folders, at several tick sizes: every
  // answer is what a fresh read gives.
  for (long long tick : {1LL, 4 * kMs, 10 * kMs, 40 * kMs, 1000 * kMs, 2000 * kMs}) {
    ModelFolders model(tick);
    FolderListingCache cache(model, 2, 6);
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
    const std::string folders[] = {"a", "b", "c"};
    for (const std::string& f : folders) model.Make(f);
    int kept = 0;
    for (int step = 0; step < 20000; ++step) {
      std::string f = folders[next() % 3];
      std::string name = std::to_string(next() % 8) + ".in";
      unsigned roll = next();
      if (roll < 150) {
        model.Add(f, name);
      } else if (roll < 250) {
        model.Drop(f, name);
      } else if (roll < 300) {
        model.Replace(f, name);
      } else if (roll < 310) {
        model.Remove(f);
      } else if (roll < 320) {
        model.Make(f);
      } else {
        int before = model.listings;
        ASSERT_EQ(Names(cache.Get(f)), model.Fresh(f)) << "tick " << tick << " step " << step;
        if (model.listings == before) ++kept;
      }
      unsigned pace = next();
      model.now += pace < 400   ? 0
                   : pace < 900 ? static_cast<long long>(pace % 7) * kMs
                   : pace < 980 ? 120 * kMs
                                : 3000 * kMs;
      ASSERT_LE(cache.CachedFolders(), 2u);
      ASSERT_LE(cache.CachedNames(), 6u);
    }
    EXPECT_GT(kept, 500) << "tick " << tick << ": kept listings are used";
  }
}

TEST(ListingCache, BoundsAndWhatIsNeverKept) {
  ModelFolders model(4 * kMs);
  FolderListingCache cache(model, 2, 3);
  for (const char* f : {"a", "b", "c"}) model.Add(f, "1.in");
  model.Add("big", "1.in");
  model.Add("big", "2.in");
  model.Add("big", "3.in");
  model.Add("big", "4.in");
  model.now += platform::kRacyStampNs + 5 * kMs;

  cache.Get("a");
  cache.Get("b");
  cache.Get("a");
  cache.Get("c");  // b is the least recently used
  EXPECT_EQ(cache.CachedFolders(), 2u);
  int before = model.listings;
  cache.Get("a");
  EXPECT_EQ(model.listings, before) << "a stays";
  cache.Get("b");
  EXPECT_EQ(model.listings, before + 1) << "b was dropped";

  before = model.listings;
  EXPECT_EQ(cache.Get("big")->names.size(), 4u);
  cache.Get("big");
  EXPECT_EQ(model.listings, before + 2) << "more names than the whole cap: never kept";
  EXPECT_LE(cache.CachedNames(), 3u);

  model.linksInside = true;
  model.Add("links", "1.in");
  model.now += platform::kRacyStampNs + 5 * kMs;
  before = model.listings;
  cache.Get("links");
  cache.Get("links");
  EXPECT_EQ(model.listings, before + 2) << "entries that can change on their own: never kept";

  model.Remove("a");
  EXPECT_TRUE(cache.Get("a")->names.empty());
}

}  // namespace
