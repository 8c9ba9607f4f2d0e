// Outgoing transfers made from source paths, and the folder rules driven
// pass by pass on real folders and a real store.

#include <filesystem>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/db.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/rt_wait.hpp"
#include "transfer/autosend.hpp"

namespace korvexa {
namespace {

namespace fs = std::filesystem;
using test::BareEngine;
// Creates outgoing transfers without sending any data and checks them in memory and in the store.
// The first group calls send_paths directly. The second drives folder rules by calling the
// automatic pass by hand, so a test decides what changes between two passes. Both report through
// the engine's transfers map, while the rules keep their own error and list of handled files. The
// receiving engines only lend their identity.
constexpr auto write = test::write_file;

// Runs the asynchronous call to its end, so the transfers exist once this returns. Without a start
// time nothing is scheduled.
Result<std::vector<std::string>> send(BareEngine& e, std::vector<fs::path> paths,
                                      std::vector<std::string> devices,
                                      std::optional<std::int64_t> start = std::nullopt) {
  return rt::block_on(e->send_paths(std::move(paths), std::move(devices), start));
}

// Gives success a word of its own, so a failed comparison prints either "ok" or the actual code.
std::string error_of(const Result<std::vector<std::string>>& r) {
  return r ? "ok" : r.error().code;
}

// Waits for a limited time and returns false if no wake comes. A wake raised before the call still
// counts, as the tests ask only after send() has returned.
bool woken(Inner& e) {
  return rt::block_on(test::completes_within(e.wake.wait()));
}

class EngineSendPaths : public ::testing::Test {
 protected:
  // Trust is entered on the sending side only, which is enough because these tests create
  // transfers and never deliver them.
  EngineSendPaths() {
    EXPECT_TRUE(a->add_trusted(b->my_info(), "sas"));
    EXPECT_TRUE(a->add_trusted(c->my_info(), "sas"));
  }
  BareEngine a{"Alpha"}, b{"Beta"}, c{"Gamma"};
};

TEST_F(EngineSendPaths, OnePendingSendPerDeviceWithItsFilesStored) {
  // With chunks of 1 MiB, the extra byte makes a second chunk that holds a single byte.
  write(a.root() / "out" / "notes.txt", std::string(1024 * 1024 + 1, 'n'));  // two chunks
  // An empty file counts as a file but adds no chunk, so the totals below are two files and two
  // chunks.
  write(a.root() / "out" / "empty.bin", "");
  // A start one minute ahead keeps the transfers pending while they are inspected.
  const std::int64_t later = now_ms() + 60000;
  auto ids = send(a, {a.root() / "out" / "notes.txt", a.root() / "out" / "empty.bin"},
                  {b.id(), c.id()}, later);
  ASSERT_TRUE(ids) << ids.error().code;
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_TRUE(woken(a.inner()));

  // The ids come back in the order of the device list, so the index tells which peer to expect.
  for (std::size_t i = 0; i < 2; ++i) {
    TransferPtr t = a->transfer((*ids)[i]);
    ASSERT_TRUE(t);
    TransferView v = t->view();
    EXPECT_EQ(v.peer_id, i == 0 ? b.id() : c.id());
    EXPECT_EQ(v.peer_name, i == 0 ? "Beta" : "Gamma");
    EXPECT_EQ(v.direction, "send");
    // With several sources, the name and the MIME type are those of the first one.
    EXPECT_EQ(v.name, "notes.txt");
    EXPECT_EQ(v.kind, "files");
    EXPECT_EQ(v.mime, "text/plain");
    EXPECT_EQ(v.total_size, 1024u * 1024 + 1);
    EXPECT_EQ(v.file_count, 2u);
    EXPECT_EQ(v.chunk_size, 1024u * 1024);
    EXPECT_EQ(v.chunk_count, 2u);
    EXPECT_EQ(v.status, transfer::Status::Pending);
    EXPECT_EQ(v.verification, "pending");
    EXPECT_EQ(v.path, (a.root() / "out").native());
    EXPECT_EQ(v.scheduled_at, later);
    // The first attempt is put off to the start time, not only shown as scheduled.
    EXPECT_EQ(t->state.next_try_at, later);

    // The same transfer is read back from the store, since the view above comes from memory.
    auto row = a->db.with([&](Db& d) { return d.transfer(v.id); });
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->view.name, "notes.txt");
    EXPECT_EQ((*row)->manifest_hash.size(), 64u);
    auto files = a->db.with([&](Db& d) { return d.files(v.id); });
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    // The store keeps the full source path for reading the file later, while the manifest entry
    // has only the name.
    EXPECT_EQ((*files)[1].local, (a.root() / "out" / "empty.bin").native());
    EXPECT_EQ((*files)[1].item.p, "empty.bin");
    EXPECT_EQ((*files)[1].status, "pending");
    EXPECT_EQ((*files)[1].idx, 1u);
  }
}

TEST_F(EngineSendPaths, KindNameAndMimeFollowTheSources) {
  write(a.root() / "Photos" / "x.jpg", "x");
  write(a.root() / "Photos" / "y" / "z.png", "z");
  write(a.root() / "one.PNG", "p");
  struct Case {
    std::vector<fs::path> paths;
    const char* kind;
    const char* name;
    const char* mime;
  };
  // One folder gives its own name and no MIME type, one file gives its own values, and two files
  // become "files" with the values of the first. The capital extension of one.PNG is recognised as
  // well.
  const Case cases[] = {
      {{a.root() / "Photos"}, "folder", "Photos", ""},
      {{a.root() / "one.PNG"}, "file", "one.PNG", "image/png"},
      {{a.root() / "Photos" / "y" / "z.png", a.root() / "one.PNG"}, "files", "z.png", "image/png"},
  };
  for (const Case& k : cases) {
    // A start time in the past is dropped, so the transfer has no schedule at all.
    auto ids = send(a, k.paths, {b.id()}, now_ms() - 1);  // a start time passed already
    ASSERT_TRUE(ids) << ids.error().code;
    TransferView v = a->transfer(ids->front())->view();
    EXPECT_EQ(v.kind, k.kind) << k.name;
    EXPECT_EQ(v.name, k.name);
    EXPECT_EQ(v.mime, k.mime) << k.name;
    EXPECT_EQ(v.scheduled_at, std::nullopt);
  }
}

TEST_F(EngineSendPaths, AnUntrustedDeviceAnywhereInTheListMakesNothing) {
  // Transfers for the devices before the untrusted one used to be made and
  // kept, unsignalled, so a retry sent them twice.
  write(a.root() / "f.txt", "f");
  const std::uint64_t changes = a->changes.value();
  // The untrusted id stands between two trusted ones, so the whole list has to be checked before
  // the first transfer is made.
  auto r = send(a, {a.root() / "f.txt"}, {b.id(), "ffffffffffffffffffffffffffffffff", c.id()});
  EXPECT_EQ(error_of(r), "untrusted");
  EXPECT_TRUE(a->transfers.lock()->empty());
  EXPECT_TRUE(a->db.with([](Db& d) { return d.unfinished(); })->empty());
  // Neither the change counter nor the wake signal may move, as nothing was created.
  EXPECT_EQ(a->changes.value(), changes);
  EXPECT_FALSE(woken(a.inner()));
}

TEST_F(EngineSendPaths, ScanFailuresAndNothingToSend) {
  EXPECT_EQ(error_of(send(a, {a.root() / "missing"}, {b.id()})), "source-missing");
  EXPECT_EQ(error_of(send(a, {}, {b.id()})), "nothing-staged");
  EXPECT_TRUE(a->transfers.lock()->empty());
}

// ---- folder rules ----------------------------------------------------------

class EngineAutosend : public ::testing::Test {
 protected:
  EngineAutosend() {
    EXPECT_TRUE(a->add_trusted(b->my_info(), "sas"));
    fs::create_directories(watched);
  }
  // Runs one pass to its end. previous carries what the last pass found into the next one, which
  // is how a file can be recognised as unchanged.
  void pass() { rt::block_on(autosend::pass(a.shared(), previous)); }
  // Names of the sent transfers, "+"-joined for several files, in order of creation.
  std::vector<std::string> sent() {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    // Joins the names in the order of the stored files, so one transfer of two files can be told
    // from two transfers of one.
    auto files = [&](const std::string& id) {
      std::string out;
      auto rows = a->db.with([&](Db& d) { return d.files(id); });
      for (const StoredFile& f : rows.value())
        out += (out.empty() ? "" : "+") + f.item.p;
      return out;
    };
    for (auto& [id, t] : a->transfers.copy())
      rows.emplace_back(t->view().created_at, files(id));
    // The pairs sort by creation time first, and by name when two transfers were created in the
    // same millisecond.
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& r : rows)
      out.push_back(r.second);
    return out;
  }
  // Returns a copy of the first rule, so the lock is released before the test looks at it. A rule
  // must exist, or at() throws.
  transfer::Rule rule() { return a->rules.lock()->at(0); }

  BareEngine a{"Alpha"}, b{"Beta"};
  // Initialised from the root of a, so it has to be declared after a.
  fs::path watched = a.root() / "watched";
  autosend::Previous previous;
};

TEST_F(EngineAutosend, ANewFileIsSentOnTheSecondPassThatFindsItUnchanged) {
  write(watched / "old.txt", "here before the rule");
  // Adding the rule marks what is already in the folder as handled, so old.txt is not sent in any
  // of the passes.
  ASSERT_TRUE(a->add_auto(b.id(), watched));
  pass();
  write(watched / "new.txt", "n");
  pass();  // seen once
  EXPECT_TRUE(sent().empty());
  // The wait of one pass keeps a file that is still being written from going out half finished.
  pass();  // unchanged since: sent
  EXPECT_EQ(sent(), std::vector<std::string>{"new.txt"});
  pass();
  EXPECT_EQ(sent().size(), 1u) << "sent once";
  EXPECT_EQ(a->transfer(a->transfers.copy().begin()->first)->view().kind, "file");

  // A new size is a new file.
  write(watched / "new.txt", "nn");
  pass();
  pass();
  EXPECT_EQ(sent(), (std::vector<std::string>{"new.txt", "new.txt"}));
  // Two entries remain: old.txt and new.txt with its present size. A third would mean that the old
  // signature was kept.
  EXPECT_EQ(rule().seen.size(), 2u) << "the old signature of new.txt is forgotten";
}

TEST_F(EngineAutosend, IgnoredNamesSubfoldersAndLinksAreNeverSent) {
  ASSERT_TRUE(a->add_auto(b.id(), watched));
  // Covers a leading dot, a leading "~$" and the endings of unfinished downloads. MOVIE.MKV.PART
  // and y.Download show that case does not matter.
  for (const char* n : {".hidden", "~$lock.docx", "MOVIE.MKV.PART", "a.tmp", "x.crdownload",
                        "y.Download", "z.partial"})
    write(watched / n, "x");
  write(watched / "sub" / "inner.txt", "x");
  write(a.root() / "elsewhere.txt", "x");
  // The link points to an ordinary file, so only its being a link keeps it out.
  fs::create_symlink(a.root() / "elsewhere.txt", watched / "link.txt");
  write(watched / "one.txt", "1");
  write(watched / "two.txt", "2");
  // One pass more than a new file needs, so a late or repeated send would show up too.
  for (int i = 0; i < 3; ++i)
    pass();
  EXPECT_EQ(sent(), std::vector<std::string>{"one.txt+two.txt"}) << "one transfer for both";
}

TEST_F(EngineAutosend, SwitchingOnMarksWhatIsThereAsHandled) {
  ASSERT_TRUE(a->add_auto(b.id(), watched));
  std::string id = rule().id;
  a->set_auto(id, false);
  EXPECT_FALSE(rule().on);
  write(watched / "while-off.txt", "x");
  pass();
  pass();
  EXPECT_TRUE(sent().empty()) << "an off rule is not looked at";
  // Switching on takes the present content as handled, just as adding a rule does. while-off.txt
  // is therefore never sent, but after.txt is.
  a->set_auto(id, true);
  write(watched / "after.txt", "x");
  for (int i = 0; i < 3; ++i)
    pass();
  EXPECT_EQ(sent(), std::vector<std::string>{"after.txt"});
}

TEST_F(EngineAutosend, AMissingFolderIsReportedAndClearedOnceItListsAgain) {
  ASSERT_TRUE(a->add_auto(b.id(), watched));
  // Renaming makes the folder vanish while the rule stays in place.
  fs::rename(watched, a.root() / "moved");
  pass();
  EXPECT_EQ(rule().error, "folder-missing");
  fs::rename(a.root() / "moved", watched);
  pass();
  EXPECT_EQ(rule().error, "");
  // The stored list follows.
  auto stored = transfer::load_rules(*a->db.lock());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, rule().id);
}

TEST_F(EngineAutosend, AFailedSendIsLoggedMarkedAndTriedAgain) {
  ASSERT_TRUE(a->add_auto(b.id(), watched));
  pass();
  write(watched / "f.txt", "x");
  pass();
  // Clears the list in memory only. The stored trust remains, which lets reload_trusted() bring
  // the device back below.
  a->trusted.lock()->clear();  // unpaired in between
  log::Capture log("korvexa_core::transfer::autosend");
  pass();
  // The failure is kept on the rule and logged once, and no transfer is created.
  EXPECT_EQ(rule().error, "send-failed");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "auto send: untrusted");
  EXPECT_TRUE(sent().empty());
  a->reload_trusted();
  pass();
  // The failed file was not marked as handled, so the first pass after trust returns sends it and
  // clears the error.
  EXPECT_EQ(sent(), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(rule().error, "");
}

TEST_F(EngineAutosend, AddingARuleChecksDeviceFolderAndLimits) {
  fs::path receive = a.receive_dir();
  fs::create_directories(receive / "inner");
  fs::create_directories(a.root() / "receivedish");
  EXPECT_EQ(a->add_auto("ffffffffffffffffffffffffffffffff", watched).error().code, "untrusted");
  // The receive folder is refused itself, as a parent and as a child of the watched folder.
  EXPECT_EQ(a->add_auto(b.id(), receive).error().code, "auto-receive-folder");
  EXPECT_EQ(a->add_auto(b.id(), receive / "inner").error().code, "auto-receive-folder");
  EXPECT_EQ(a->add_auto(b.id(), a.root()).error().code, "auto-receive-folder") << "contains it";
  EXPECT_FALSE(a->add_auto(b.id(), a.root() / "absent"));
  // The folders are compared by whole path parts: a name that merely begins like the receive
  // folder's is accepted.
  EXPECT_TRUE(a->add_auto(b.id(), a.root() / "receivedish")) << "a name sharing a prefix";
  EXPECT_TRUE(a->rules.lock()->size() == 1);

  // One rule exists already, so these 19 bring the list to its limit of 20.
  for (int i = 1; i < 20; ++i) {
    fs::create_directories(a.root() / ("w" + std::to_string(i)));
    ASSERT_TRUE(a->add_auto(b.id(), a.root() / ("w" + std::to_string(i)))) << i;
  }
  fs::create_directories(a.root() / "w20");
  EXPECT_EQ(a->add_auto(b.id(), a.root() / "w20").error().code, "auto-too-many");
  // w1 has a rule, and this is reported even though the list is full: the check for duplicates
  // comes before the limit.
  EXPECT_EQ(a->add_auto(b.id(), a.root() / "w1").error().code, "auto-exists");
  // Removing one rule makes room again, so w20 is now accepted and the stored list is back at 20.
  a->remove_auto(rule().id);
  EXPECT_TRUE(a->add_auto(b.id(), a.root() / "w20"));
  EXPECT_EQ(transfer::load_rules(*a->db.lock()).size(), 20u);
}

}  // namespace
}  // namespace korvexa
