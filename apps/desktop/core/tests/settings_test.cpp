// The settings record: defaults and their exact JSON form, strict reading,
// patching and normalisation.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.hpp"
#include "settings/settings.hpp"

using namespace korvexa;

namespace {

// A parse failure is recorded as a non-fatal expectation and a default value is returned, so the
// caller goes on instead of dereferencing an empty result. The error is read only when the
// expectation fails, because gtest evaluates the streamed part in its failure branch.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().code;
  return v ? *v : json::Value();
}

}  // namespace

// The whole text is compared, not single fields: a renamed or reordered key, a changed default, a
// new field or an added space fails here. A deliberate change to the written form needs this
// literal edited in the same step.
TEST(Settings, DefaultsWriteOneCompactObjectInDeclarationOrder) {
  EXPECT_EQ(Settings::defaults().to_text(),
            R"({"deviceName":"","language":"id","theme":"system","startOnBoot":false,)"
            R"("startMinimized":false,"closeToTray":true,"receiveDir":"","autoReceive":true,)"
            R"("receivePolicy":"autoTrusted","conflictPolicy":"rename","senderFolders":false,)"
            R"("keepStructure":true,"skipDuplicates":false,"maxAutoReceiveMb":0,"speedLimitKb":0,)"
            R"("concurrentTransfers":3,"chunkSizeKb":1024,"lanDiscovery":true,"visible":true,)"
            R"("internetTransfer":true,"signalingUrl":"wss://signal.korvexa.example/ws",)"
            R"("allowRelay":true,"notify":{"incoming":true,"started":false,"completed":true,)"
            R"("failed":true,"newDevice":true,"sound":true,"hideNames":true}})");
}

// Each field is moved away from its default before the round trip. One that the writer drops or
// the reader skips would come back as the default and make the records differ. A new setting needs
// a non-default value here too, or its loss would go unnoticed.
TEST(Settings, EveryRecordReadsBackAsWritten) {
  Settings s;
  // Quotes and the newline have to be escaped in JSON and ü is not ASCII, so one name covers both
  // escaping and wider text.
  s.device_name = "Büro \"PC\"\n";
  s.language = "en";
  s.theme = "dark";
  s.start_on_boot = s.start_minimized = s.sender_folders = s.skip_duplicates = true;
  s.close_to_tray = s.auto_receive = s.keep_structure = s.lan_discovery = false;
  s.visible = s.internet_transfer = s.allow_relay = false;
  s.receive_dir = "/home/ünï/Downloads";
  s.receive_policy = "manual";
  s.conflict_policy = "ask";
  // The top value of the type must survive exactly: a reader going through a double would turn
  // 18446744073709551615 into 18446744073709551616.
  s.max_auto_receive_mb = UINT64_MAX;
  s.speed_limit_kb = UINT32_MAX;
  s.concurrent_transfers = 8;
  s.chunk_size_kb = 64;
  s.signaling_url = "ws://192.168.1.2:8080/ws";
  // In the order of the JSON keys, started is the one flag that is off by default, so it is the
  // one set to true here.
  s.notify = {false, true, false, false, false, false, false};
  auto back = Settings::from_text(s.to_text());
  ASSERT_TRUE(back) << back.error().code;
  EXPECT_EQ(*back, s);
  EXPECT_EQ(*Settings::from_text(Settings::defaults().to_text()), Settings::defaults());
}

// An unknown key is skipped, at the top level and inside notify, and a missing key keeps its
// default, yet a key given twice is refused even when it is unknown, as with foo. Integers must be
// plain digits within range: 3.0 and 1e2 are refused although their values are whole, and
// 4294967296 is one past the u32 limit.
TEST(Settings, ReadingIsStrict) {
  struct Case {
    const char* text;
    const char* error_part;                      // nullptr: reads
    std::function<void(Settings&)> expect = {};  // applied to the defaults
  };
  const Case cases[] = {
      {"{}", nullptr},
      {" \n{}\t", nullptr},
      {R"({"foo":[1,{"x":null}],"theme":"dark"})", nullptr, [](Settings& s) { s.theme = "dark"; }},
      {R"({"DeviceName":"x"})", nullptr},  // names no field
      {R"({"maxAutoReceiveMb":18446744073709551615})", nullptr,
       [](Settings& s) { s.max_auto_receive_mb = UINT64_MAX; }},
      {R"({"speedLimitKb":4294967295})", nullptr,
       [](Settings& s) { s.speed_limit_kb = UINT32_MAX; }},
      {R"({"notify":{"sound":false}})", nullptr, [](Settings& s) { s.notify.sound = false; }},
      {R"({"notify":{"volume":3,"started":true}})", nullptr,
       [](Settings& s) { s.notify.started = true; }},
      {R"({"concurrentTransfers":0})", nullptr,  // reading does not normalise
       [](Settings& s) { s.concurrent_transfers = 0; }},
      {R"({"concurrentTransfers":3.5})", "u32"},
      {R"({"concurrentTransfers":3.0})", "u32"},
      {R"({"concurrentTransfers":1e2})", "u32"},
      {R"({"concurrentTransfers":-1})", "u32"},
      {R"({"concurrentTransfers":4294967296})", "u32"},
      {R"({"concurrentTransfers":"3"})", "u32"},
      {R"({"maxAutoReceiveMb":18446744073709551616})", "u64"},
      {R"({"deviceName":null})", "string"},
      {R"({"closeToTray":1})", "boolean"},
      {R"({"notify":true})", "object"},
      {R"({"notify":[true,false]})", "object"},
      {R"({"notify":{"sound":"no"}})", "boolean"},
      {R"({"theme":"dark","theme":"light"})", "duplicate field"},
      {R"({"notify":{"sound":true,"sound":false}})", "duplicate field"},
      {R"({"foo":1,"foo":2})", "duplicate field"},
      {R"([])", "object"},
      {R"("settings")", "object"},
      {R"({} {})", "trailing"},
      {R"({"theme":)", ""},  // any error
      {"", ""},
  };
  // A failed ASSERT leaves the whole test, so the rows after it are not run; a failed EXPECT lets
  // the next row go on.
  for (const Case& c : cases) {
    auto r = Settings::from_text(c.text);
    if (c.error_part) {
      ASSERT_FALSE(r) << c.text;
      // An empty error_part is found at position 0 of whatever message comes back, so those rows
      // only demand that reading fails.
      EXPECT_NE(r.error().code.find(c.error_part), std::string::npos)
          << c.text << ": " << r.error().code;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().code;
      Settings expected;
      if (c.expect) c.expect(expected);
      EXPECT_EQ(*r, expected) << c.text;
    }
  }
}

// The reader keeps known fields only, so foo has no place in the record that to_text writes from.
// A load followed by a save therefore drops such keys for good.
TEST(Settings, UnknownKeysDisappearAtTheNextWrite) {
  auto s = Settings::from_text(R"({"foo":1,"theme":"dark"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->to_text().find("foo"), std::string::npos);
}

// Unlike reading, a patch refuses an unknown key at the top level, while one inside notify is
// still ignored. Nested flags merge, so sending sound alone leaves the others as they were.
// Numbers beyond a limit are clamped, 0 transfers becoming 1 and 9 becoming 8, but one that does
// not fit its type, such as -1, is an error. A patch that is not an object succeeds and changes
// nothing.
TEST(Settings, PatchMergesReadsAndNormalises) {
  Settings current;
  current.device_name = "Laptop";
  current.receive_dir = "/in";

  struct Case {
    const char* patch;
    const char* error;  // "unknown setting ..." exactly, else part of the reader's message;
                        // nullptr: applies
    std::function<void(Settings&)> expect = {};  // applied to a copy of current
  };
  const std::string hundred(100, 'n');
  // Case stores bare pointers, so the texts built at run time live in named locals that outlast
  // the loop over the rows.
  const std::string long_name = std::string(R"({"deviceName":")") + hundred + "\"}";
  const std::string previous = std::string(kPreviousSignalingUrl);
  const std::string previous_patch = R"({"signalingUrl":")" + previous + "\"}";
  const std::string previous_space_patch = R"({"signalingUrl":")" + previous + " \"}";
  // current has the defaults for language, theme and both policies, so a value such as EN, which
  // normalisation rejects, shows up as no change. With zeta and alpha both unknown, the message
  // names alpha although zeta is written first.
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"zeta":1,"alpha":2})", "unknown setting alpha"},
      {R"({"theme":"dark","Theme":"dark"})", "unknown setting Theme"},
      {R"({"notify":{"sound":false}})", nullptr, [](Settings& s) { s.notify.sound = false; }},
      {R"({"notify":{"volume":3}})", nullptr},
      {R"({"notify":{"incoming":false,"hideNames":false}})", nullptr,
       [](Settings& s) { s.notify.incoming = s.notify.hide_names = false; }},
      {R"({"notify":true})", "expected an object"},
      {R"({"deviceName":null})", "invalid type: null, expected a string"},
      {R"({"visible":{}})", "expected a boolean"},
      {R"({"concurrentTransfers":0})", nullptr, [](Settings& s) { s.concurrent_transfers = 1; }},
      {R"({"concurrentTransfers":9})", nullptr, [](Settings& s) { s.concurrent_transfers = 8; }},
      {R"({"concurrentTransfers":8})", nullptr, [](Settings& s) { s.concurrent_transfers = 8; }},
      {R"({"concurrentTransfers":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"concurrentTransfers":"3"})", "expected u32"},
      {R"({"chunkSizeKb":1})", nullptr, [](Settings& s) { s.chunk_size_kb = 64; }},
      {R"({"chunkSizeKb":0})", nullptr, [](Settings& s) { s.chunk_size_kb = 64; }},
      {R"({"chunkSizeKb":65})", nullptr, [](Settings& s) { s.chunk_size_kb = 65; }},
      {R"({"chunkSizeKb":8193})", nullptr, [](Settings& s) { s.chunk_size_kb = 8192; }},
      {R"({"speedLimitKb":4294967295})", nullptr,
       [](Settings& s) { s.speed_limit_kb = UINT32_MAX; }},
      {R"({"maxAutoReceiveMb":18446744073709551615})", nullptr,
       [](Settings& s) { s.max_auto_receive_mb = UINT64_MAX; }},
      {R"({"receiveDir":""})", nullptr, [](Settings& s) { s.receive_dir = ""; }},
      {R"({"language":"EN"})", nullptr},
      {R"({"language":" en"})", nullptr},
      {R"({"language":"en"})", nullptr, [](Settings& s) { s.language = "en"; }},
      {R"({"theme":"Dark"})", nullptr},
      {R"({"theme":"light"})", nullptr, [](Settings& s) { s.theme = "light"; }},
      {R"({"receivePolicy":"AutoTrusted"})", nullptr},
      {R"({"receivePolicy":"askEveryTime"})", nullptr,
       [](Settings& s) { s.receive_policy = "askEveryTime"; }},
      {R"({"conflictPolicy":"Ask"})", nullptr},
      {R"({"conflictPolicy":"skip"})", nullptr, [](Settings& s) { s.conflict_policy = "skip"; }},
      {R"({"deviceName":"   "})", nullptr, [](Settings& s) { s.device_name = "KORVEXA"; }},
      {"{\"deviceName\":\"\u200b\u200d\u200b\"}", nullptr,
       [](Settings& s) { s.device_name = "KORVEXA"; }},
      {long_name.c_str(), nullptr, [](Settings& s) { s.device_name = std::string(64, 'n'); }},
      {R"({"deviceName":" \u202eDesk "})", nullptr, [](Settings& s) { s.device_name = "Desk"; }},
      {R"({"signalingUrl":"   "})", nullptr},
      {R"({"signalingUrl":""})", nullptr},
      {previous_patch.c_str(), nullptr},
      {previous_space_patch.c_str(), nullptr,
       [&](Settings& s) { s.signaling_url = previous + " "; }},
      {R"({"signalingUrl":" wss://other.example/ws"})", nullptr,
       [](Settings& s) { s.signaling_url = " wss://other.example/ws"; }},  // not trimmed
      {"[]", nullptr},
      {"5", nullptr},
      {"true", nullptr},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    // The same current is patched for each row and expected starts as a copy of it, so no row
    // depends on an earlier one.
    auto r = current.patched(parse(c.patch));
    if (c.error) {
      ASSERT_FALSE(r) << c.patch;
      if (std::string_view(c.error).starts_with("unknown setting"))
        EXPECT_EQ(r.error().code, c.error) << c.patch;
      else
        EXPECT_NE(r.error().code.find(c.error), std::string::npos)
            << c.patch << ": " << r.error().code;
    } else {
      ASSERT_TRUE(r) << c.patch << ": " << r.error().code;
      Settings expected = current;
      if (c.expect) c.expect(expected);
      EXPECT_EQ(*r, expected) << c.patch;
    }
  }
}

// An empty patch still normalises, so values that were already out of bounds in the record are
// repaired by it.
TEST(Settings, PatchStartsFromTheRecordAndNormalisesIt) {
  Settings odd;
  odd.language = "fr";
  odd.concurrent_transfers = 0;
  odd.chunk_size_kb = 100'000;
  odd.device_name = "";
  odd.signaling_url = std::string(kPreviousSignalingUrl);
  auto r = odd.patched(parse("{}"));
  ASSERT_TRUE(r);
  // Comparing with normalize() alone would let a wrong rule agree with itself, so the literal
  // values below pin its results as well.
  Settings expected = odd;
  expected.normalize();
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(expected.language, "id");
  EXPECT_EQ(expected.concurrent_transfers, 1u);
  EXPECT_EQ(expected.chunk_size_kb, 8192u);
  EXPECT_EQ(expected.device_name, "KORVEXA");
  EXPECT_EQ(expected.signaling_url, kDefaultSignalingUrl);
  EXPECT_EQ(odd.language, "fr");  // the current record is left as it was
}
