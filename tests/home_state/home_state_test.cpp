/*
 * Checks where the state kept for one home lives and how a single call sees the bound home.
 * home_state_dir reads the binding, takes the home's id from its marker, and makes or reuses a
 * folder of that name under "homes" in the app data folder. BoundHome uses the same lookup but
 * keeps the result, so one call can't see two different homes. Most tests therefore write a
 * binding first, make the call, and then look at the disk or at how often the binding was read.
 */
#include "home_state/home_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "solvan_home/home_test_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::mode_of;
using testing::write_file;

class HomeStateDir : public testing::HomeFixture {
 protected:
  // Only works out the path and creates nothing, so a test can use it to show that the folder is
  // absent.
  fs::path homes() const { return app_data() / "homes"; }

  testing::FakeDesktop desktop;
  App app{desktop};
};

TEST_F(HomeStateDir, FirstCallCreatesBothFoldersOwnerOnly) {
  write_binding(make_home("home", "home-0001"));
  Result<fs::path> folder = home_state_dir(app.homes());
  ASSERT_TRUE(folder.ok()) << folder.error();
  // The folder is named after the id in the marker, not after the home's own folder: a home called
  // "home" with id home-0001 gets homes/home-0001.
  EXPECT_EQ(*folder, app_data() / "homes" / "home-0001");
  // The status is taken without following links, so a link to a folder would not pass.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(*folder)));
  EXPECT_EQ(mode_of(homes()), 0700);
  EXPECT_EQ(mode_of(*folder), 0700);
}

TEST_F(HomeStateDir, LaterCallsCreateNothingAndKeepModes) {
  write_binding(make_home("home", "home-0001"));
  ASSERT_TRUE(home_state_dir(app.homes()).ok());
  const fs::path folder = homes() / "home-0001";
  // The mode is changed on purpose. If a later call set it again, 0755 would turn back into 0700
  // and the check below would fail.
  fs::permissions(folder, fs::perms(0755));
  write_file(folder / "journal", "kept");
  // Taken after the first call, so whatever a second call adds shows up as a difference.
  const auto app_data_before = entries(app_data());

  Result<fs::path> again = home_state_dir(app.homes());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, folder);
  EXPECT_EQ(mode_of(folder), 0755);
  EXPECT_EQ(mode_of(homes()), 0700);
  EXPECT_EQ(entries(app_data()), app_data_before);
  EXPECT_EQ(entries(homes()), std::set<std::string>{"home-0001"});
  EXPECT_EQ(entries(folder), std::set<std::string>{"journal"});
}

TEST_F(HomeStateDir, EachHomeHasItsOwnFolder) {
  write_binding(make_home("first", "home-0001"));
  Result<fs::path> first = home_state_dir(app.homes());
  ASSERT_TRUE(first.ok()) << first.error();
  write_file(*first / "journal", "first");

  // Writing a new binding is all it takes to change homes; the app object stays the same.
  write_binding(make_home("second", "home-0002"));
  Result<fs::path> second = home_state_dir(app.homes());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, homes() / "home-0002");
  EXPECT_EQ(testing::read_file(*first / "journal"), "first");

  // The first home is bound again by its path and not made anew. Its id is unchanged, so the call
  // must find the old folder.
  write_binding(root() / "first");
  Result<fs::path> back = home_state_dir(app.homes());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *first);
}

TEST_F(HomeStateDir, WithoutABoundHomeNothingIsCreated) {
  // The home is made here but not bound, because the first case needs the binding file to be
  // absent.
  const fs::path home = make_home("home");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string sentence;
  };
  // The cases run in this order on the same folders. The first works only before a binding file
  // exists, the second writes one that can't be read, and the last replaces it and then removes
  // the marker for good.
  const std::vector<Case> cases = {
      {"no binding file", [] {}, "Quillmar is unbound. Choose a Solvan home made for Quillmar."},
      {"a binding that is not JSON", [&] { write_file(binding_path(), "{"); }, "The 0.3 home binding is not JSON."},
      {"a home whose marker is gone",
       [&] {
         write_binding(home);
         fs::remove(home / ".solvan-desktop" / "home.json");
       },
       home.string() + " is not a marked 0.3 home."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Result<fs::path> folder = home_state_dir(app.homes());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), c.sentence);
    // Looks at the path itself, so even a dangling link left at this place would count as
    // something created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(homes())));
  }
}

TEST_F(HomeStateDir, RefusesWhatIsNotARealFolder) {
  write_binding(make_home("home", "home-0001"));
  const fs::path folder = homes() / "home-0001";
  const fs::path target = root() / "target";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // The path the sentence must name: the first one on the way down that is not a real folder.
    fs::path named;
  };
  // Both levels are tried, "homes" and the home's own folder. A link is refused even when it leads
  // to a proper folder, since state would otherwise be written somewhere else.
  const std::vector<Case> cases = {
      {"homes is a regular file", [&] { write_file(homes(), "x"); }, homes()},
      {"homes is a link to a folder", [&] { fs::create_directory_symlink(target, homes()); }, homes()},
      {"homes is a dangling link", [&] { fs::create_directory_symlink(root() / "missing", homes()); }, homes()},
      {"the home's folder is a regular file",
       [&] {
         fs::create_directory(homes());
         write_file(folder, "x");
       },
       folder},
      {"the home's folder is a link to a folder",
       [&] {
         fs::create_directory(homes());
         fs::create_directory_symlink(target, folder);
       },
       folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because the cleanup at the end of the loop removes it.
    fs::create_directory(target);
    c.arrange();
    Result<fs::path> made = home_state_dir(app.homes());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), c.named.string() + " is not a folder Quillmar made.");
    EXPECT_TRUE(entries(target).empty());  // never followed
    // Creating through the dangling link would have made this folder.
    EXPECT_FALSE(fs::exists(root() / "missing"));
    // Removing a link does not remove what it points to, so the target is removed separately. The
    // next case needs the place free for its own file or link.
    fs::remove_all(homes());
    fs::remove_all(target);
  }
}

TEST_F(HomeStateDir, ACreationFailureNamesTheFolder) {
  // Root can write to the folder whatever its mode, so the failure this test waits for would not
  // happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write_binding(make_home("home", "home-0001"));
  fs::create_directory(homes());
  // With 0500 the folder can still be read and entered but nothing can be added, so only creating
  // the inner folder fails.
  fs::permissions(homes(), fs::perms(0500));
  Result<fs::path> made = home_state_dir(app.homes());
  // The mode is restored before the first assertion, which could otherwise end the test and leave
  // a folder that cleanup can't empty.
  fs::permissions(homes(), fs::perms(0700));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "Could not create " + (homes() / "home-0001").string() + ": Permission denied");
}

TEST_F(HomeStateDir, ConcurrentFirstCallsAllSucceed) {
  write_binding(make_home("home", "home-0001"));
  constexpr int kThreads = 8;
  // A race does not show up every time, so the test is repeated from a clean start.
  for (int round = 0; round < 50; ++round) {
    fs::remove_all(homes());
    // A starting gate: it counts down from 8 and each thread spins until it reaches 0, so all make
    // their first call at nearly the same moment.
    std::atomic<int> waiting{kThreads};
    // Each thread writes only to its own place, so no lock is needed. An empty string means
    // success.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop goes on changing it; the rest is shared
      // and outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        // Several threads may find the folder missing, but only one can create it. The others must
        // take the existing folder as success.
        Result<fs::path> folder = home_state_dir(app.homes());
        if (!folder.ok()) errors[t] = folder.error();
      });
    }
    // All threads have to be finished before their errors are read.
    for (std::thread& thread : threads) thread.join();
    for (const std::string& error : errors) ASSERT_EQ(error, "") << "round " << round;
    ASSERT_TRUE(fs::is_directory(homes() / "home-0001"));
  }
}

// ---- One call's view of the bound home ----

class BoundHomeView : public testing::HomeFixture {
 protected:
  // The application's lookup, counting the binding reads.
  HomeAccess counted() {
    HomeAccess access = app.homes();
    // The original loader is copied into the wrapper before it is replaced, so each read is
    // counted and then passed on unchanged.
    access.load_binding = [this, load = access.load_binding](const fs::path& app_data) {
      ++binding_reads;
      return load(app_data);
    };
    return access;
  }

  testing::FakeDesktop desktop;
  App app{desktop};
  // Shared by all lookups that counted() hands out, so the number grows across several views in
  // one test.
  int binding_reads = 0;
};

TEST_F(BoundHomeView, GivesTheBoundHomeOrOneSentence) {
  Result<MarkedHome> unbound = app.bound_home().home();
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error(), "Quillmar is unbound. Choose a Solvan home made for Quillmar.");

  const fs::path home = make_home("home", "home-0003");
  write_binding(home);
  // A new view is asked for here, so the earlier "unbound" answer is not kept once a binding
  // exists.
  Result<MarkedHome> bound = app.bound_home().home();
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_EQ(bound->root, home);
  EXPECT_EQ(bound->home_id, "home-0003");

  // This is valid JSON, but homePath is a number and not text, so the binding is treated as naming
  // no home.
  write_file(binding_path(), R"({"homePath": 42, "schemaVersion": "2.0.0"})");
  Result<MarkedHome> broken = app.bound_home().home();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "The 0.3 home binding names no home.");
}

TEST_F(BoundHomeView, OneCallReadsTheBindingOnceAndItsCopiesNotAgain) {
  write_binding(make_home("first", "home-0001"));
  BoundHome call(counted());
  EXPECT_EQ(binding_reads, 0);  // nothing is read before it is asked for
  // The state folder is asked for first, so this step reads the binding and the home asked for
  // next has to reuse it.
  ASSERT_TRUE(call.state_dir().ok());
  ASSERT_TRUE(call.home().ok());
  ASSERT_TRUE(call.state_dir().ok());
  EXPECT_EQ(binding_reads, 1);

  // A copy keeps what the call saw, even after another home is bound.
  write_binding(make_home("second", "home-0002"));
  // The copy is made after the second home was bound but still answers home-0001: it carries the
  // result along, not just the means to look it up.
  BoundHome copy = call;
  EXPECT_EQ(*copy.state_dir(), app_data() / "homes" / "home-0001");
  EXPECT_EQ(binding_reads, 1);

  // The next call sees the new binding.
  BoundHome next(counted());
  EXPECT_EQ(*next.state_dir(), app_data() / "homes" / "home-0002");
  // One read for each of the two views; the copy added none.
  EXPECT_EQ(binding_reads, 2);
}

TEST_F(BoundHomeView, AnUnresolvableAppDataFolderIsNamedByTheStateFolder) {
  HomeAccess access = app.homes();
  access.app_data = []() -> Result<fs::path> { return fail("HOME is not set."); };
  BoundHome call(access);
  EXPECT_EQ(call.home().error(), "HOME is not set.");
  // The same failure reads differently by what was asked for: home() gives the bare cause, while
  // state_dir() puts the folder it could not resolve in front.
  EXPECT_EQ(call.state_dir().error(), "Could not resolve app data directory: HOME is not set.");
}

}  // namespace
}  // namespace quillmar
