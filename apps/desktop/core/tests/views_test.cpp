// The exact JSON the interface receives: key order, null placement and the
// number forms of every view.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "views.hpp"

using namespace korvexa;
using transfer::Status;

namespace {

// The base transfer for the other cases. Counters, speeds, optional times, error and path are left
// unset here, so the expected text also pins their defaults: 0, 0.0 and null.
TransferView fresh_send() {
  TransferView v;
  v.id = "t1";
  v.direction = "send";
  v.peer_id = "0123456789abcdef0123456789abcdef";
  v.peer_name = "Laptop";
  v.name = "Photos";
  v.kind = "folder";
  v.mime = "";
  v.total_size = 3000;
  v.file_count = 2;
  v.chunk_size = 1048576;
  v.chunk_count = 2;
  v.status = Status::Pending;
  v.created_at = 1767225600000;
  return v;
}

// Starts from fresh_send, so id, peer, name and chunk fields are the same in both and only the
// fields set below differ in the expected text.
TransferView finished_receive() {
  TransferView v = fresh_send();
  v.direction = "receive";
  // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so a writer
  // that went through either would change the digits.
  v.total_size = std::numeric_limits<std::uint64_t>::max();
  v.done_bytes = 1500;
  v.done_files = 1;
  v.current_file = "Photos/b.jpg";
  // 2048.5 has an exact binary form, so its text is not subject to rounding; the eta of 3.0 must
  // keep its ".0".
  v.speed = 2048.5;
  v.eta = 3.0;
  v.status = Status::Failed;
  v.verification = "verified";
  v.error = "integrity";
  v.relay = true;
  v.started_at = 1767225601000;
  v.completed_at = 1767225602000;
  // A whole number in a real field: the expected text is 1000.0, not 1000.
  v.avg_speed = 1000;
  v.path = "/home/u/Downloads/Photos";
  v.scheduled_at = -5;  // before the epoch: still a signed time
  return v;
}

// The values are positional and must follow the order of the struct's fields. After the os come
// online, via, last seen, trusted, auto-receive, verified and link; the empty via is expected as
// null.
DeviceView trusted_device() {
  return {"aa",          "Desk", "desktop", "Linux", false,          std::nullopt,
          1767225600000, true,   true,      "qr",    LinkWord::relay};
}

// Reverses the flags of trusted_device and swaps which optional is empty: via is set and verified
// is not. Between them the two devices show both forms of each.
DeviceView nearby_device() {
  return {"bb", "Phone", "phone", "Android",    true,          Via::lan,
          42,   false,   false,   std::nullopt, LinkWord::none};
}

// Leaves peer, sas, qr_verified and error untouched. The expected text then has null for the peer,
// but an empty string for sas and error and false for qrVerified.
PairingView pairing_without_peer() {
  PairingView p;
  p.role = "creator";
  p.stage = "code";
  p.code = "123456";
  p.qr = "https://pair.example/#a.b.c";
  p.expires_at = 1767225900000;
  return p;
}

// The counters 1, 0 and 2 differ from one another, so two of them written under each other's key
// would show up in the text. The two addresses check that the list keeps its order.
ShareView share_view() {
  ShareView s;
  s.addresses = {{"Wi-Fi", "http://192.168.1.5:8080/s/tok"},
                 {"Ethernet", "http://10.0.0.2:8080/s/tok"}};
  s.name = "Desk";
  s.files = 3;
  s.total = 9000;
  s.upload = true;
  s.expires_at = 1767229200000;
  s.downloads = 1;
  s.uploads = 0;
  s.active = 2;
  return s;
}

// One row of the table: what names it in a failure message, write produces the text when the loop
// reaches the row, and expected is compared with it as a whole.
struct Case {
  const char* what;
  std::function<std::string()> write;
  std::string expected;
};

}  // namespace

TEST(Views, ExactJsonOfEveryView) {
  // The comparison is between complete strings, so a renamed or moved key, a missing null or a
  // changed number form fails the row. Adjacent raw literals are joined into one string without a
  // separator, which is why each piece carries its own commas.
  const std::vector<Case> cases = {
      {"a transfer that never started: null times and eta, speed 0.0",
       [] { return fresh_send().to_text(); },
       R"({"id":"t1","direction":"send","peerId":"0123456789abcdef0123456789abcdef",)"
       R"("peerName":"Laptop","name":"Photos","kind":"folder","mime":"","totalSize":3000,)"
       R"("fileCount":2,"doneBytes":0,"doneFiles":0,"currentFile":"","chunkSize":1048576,)"
       R"("chunkCount":2,"speed":0.0,"eta":null,"status":"pending","verification":"none",)"
       R"("error":null,"relay":false,"createdAt":1767225600000,"startedAt":null,)"
       R"("completedAt":null,"avgSpeed":0.0,"path":null,"scheduledAt":null})"},
      {"a finished transfer: every optional set, u64 maximum, fractions kept",
       [] { return finished_receive().to_text(); },
       R"({"id":"t1","direction":"receive","peerId":"0123456789abcdef0123456789abcdef",)"
       R"("peerName":"Laptop","name":"Photos","kind":"folder","mime":"",)"
       R"("totalSize":18446744073709551615,"fileCount":2,"doneBytes":1500,"doneFiles":1,)"
       R"("currentFile":"Photos/b.jpg","chunkSize":1048576,"chunkCount":2,"speed":2048.5,)"
       R"("eta":3.0,"status":"failed","verification":"verified","error":"integrity",)"
       R"("relay":true,"createdAt":1767225600000,"startedAt":1767225601000,)"
       R"("completedAt":1767225602000,"avgSpeed":1000.0,"path":"/home/u/Downloads/Photos",)"
       R"("scheduledAt":-5})"},
      {"reals that are not finite are null",
       [] {
         // JSON has no notation for NaN or infinity. One real field gets each kind, and the three
         // outputs are joined, giving "null" three times.
         TransferView v = fresh_send();
         v.speed = std::numeric_limits<double>::quiet_NaN();
         v.eta = std::numeric_limits<double>::infinity();
         v.avg_speed = -std::numeric_limits<double>::infinity();
         const auto value = v.to_value();
         return value["speed"].dump() + value["eta"].dump() + value["avgSpeed"].dump();
       },
       "nullnullnull"},
      {"a trusted device that is offline", [] { return trusted_device().to_text(); },
       R"({"id":"aa","name":"Desk","type":"desktop","os":"Linux","online":false,"via":null,)"
       R"("lastSeen":1767225600000,"trusted":true,"autoReceive":true,"verified":"qr",)"
       R"("link":"relay"})"},
      {"a nearby device: not trusted, no auto-receive, verified null",
       [] { return nearby_device().to_text(); },
       R"({"id":"bb","name":"Phone","type":"phone","os":"Android","online":true,"via":"lan",)"
       R"("lastSeen":42,"trusted":false,"autoReceive":false,"verified":null,"link":"none"})"},
      {"the other via and link words",
       [] {
         DeviceView d = nearby_device();
         std::string out;
         d.via = Via::internet;
         // The words lan, none and relay already occur in the two device rows above, so this loop
         // needs only the remaining ones.
         for (LinkWord l : {LinkWord::connecting, LinkWord::direct}) {
           d.link = l;
           const auto v = d.to_value();
           out += v["via"].get<std::string>() + "," + v["link"].get<std::string>() + ";";
         }
         return out;
       },
       "internet,connecting;internet,direct;"},
      {"an approval without limit or known free space",
       [] {
         // The last two values are the free space and the expiry, both empty here and expected as
         // null. The lists before them are the conflicts and then the files.
         return ApprovalView{
             "t9",         "aa",        "Desk", "Photos", 3, 1234, {"a.jpg"}, {"a.jpg", "b.jpg"},
             std::nullopt, std::nullopt}
             .to_text();
       },
       R"({"transferId":"t9","peerId":"aa","peerName":"Desk","name":"Photos","fileCount":3,)"
       R"("totalSize":1234,"conflicts":["a.jpg"],"files":["a.jpg","b.jpg"],"freeSpace":null,)"
       R"("expiresAt":null})"},
      {"an approval with a time-out and free space",
       [] {
         // Empty lists must come out as [] and a zero size as 0; neither may turn into null.
         return ApprovalView{"t9", "aa", "Desk", "x", 1, 0, {}, {}, 77, 1767225660000}.to_text();
       },
       R"({"transferId":"t9","peerId":"aa","peerName":"Desk","name":"x","fileCount":1,)"
       R"("totalSize":0,"conflicts":[],"files":[],"freeSpace":77,"expiresAt":1767225660000})"},
      {"a staged folder",
       [] {
         return StagedView{"s1", "Photos", 9000, 3, true}.to_text();
       },
       R"({"id":"s1","name":"Photos","size":9000,"files":3,"folder":true})"},
      {"a healthy rule",
       [] {
         return RuleView{"r1", "/home/u/Out", "aa", true, ""}.to_text();
       },
       R"({"id":"r1","folder":"/home/u/Out","device":"aa","on":true,"error":""})"},
      {"a pairing before the peer is known", [] { return pairing_without_peer().to_text(); },
       R"({"role":"creator","stage":"code","code":"123456","qr":"https://pair.example/#a.b.c",)"
       R"("expiresAt":1767225900000,"peer":null,"sas":"","qrVerified":false,"error":""})"},
      {"a pairing with its peer",
       [] {
         // The base pairing is changed step by step, so the same keys appear in the same places,
         // with an object where the null peer stood.
         PairingView p = pairing_without_peer();
         p.role = "joiner";
         p.stage = "confirm";
         p.peer = PeerView{"Desk", "desktop", "Linux"};
         p.sas = "654321";
         p.qr_verified = true;
         return p.to_text();
       },
       R"({"role":"joiner","stage":"confirm","code":"123456","qr":"https://pair.example/#a.b.c",)"
       R"("expiresAt":1767225900000,"peer":{"name":"Desk","type":"desktop","os":"Linux"},)"
       R"("sas":"654321","qrVerified":true,"error":""})"},
      {"a running share", [] { return share_view().to_text(); },
       R"({"addresses":[{"label":"Wi-Fi","url":"http://192.168.1.5:8080/s/tok"},)"
       R"({"label":"Ethernet","url":"http://10.0.0.2:8080/s/tok"}],"name":"Desk","files":3,)"
       R"("total":9000,"upload":true,"expiresAt":1767229200000,"downloads":1,"uploads":0,)"
       R"("active":2})"},
      {"a received file",
       [] {
         // The file's id "t1:0" and the transfer's id "t1" are separate values, so mixing up the
         // two keys would be noticed.
         return ReceivedView{"t1:0", "t1", "a.jpg", "/in/a.jpg", 101, "image/jpeg", 5, "Desk", true}
             .to_text();
       },
       R"({"id":"t1:0","transferId":"t1","name":"a.jpg","path":"/in/a.jpg","size":101,)"
       R"("mime":"image/jpeg","receivedAt":5,"peerName":"Desk","exists":true})"},
      {"storage figures with unknown free space",
       [] {
         // 10 and 20 differ, so swapped partial and received figures would fail.
         return StorageView{std::nullopt, "/in", 10, 20}.to_text();
       },
       R"({"free":null,"location":"/in","partialBytes":10,"receivedBytes":20})"},
      {"diagnostics: undecided and passed",
       [] {
         // The result has three states: empty means undecided and is written as null, which must
         // stay distinct from false.
         return list_text(std::vector<DiagnosticRow>{{"webview", std::nullopt, "no display"},
                                                     {"database", true, ""}});
       },
       R"([{"id":"webview","ok":null,"detail":"no display"},)"
       R"({"id":"database","ok":true,"detail":""}])"},
      {"an empty list", [] { return list_text(std::vector<TransferView>{}); }, "[]"},
  };
  // EXPECT lets the remaining rows run after a mismatch, so one run reports all the views that
  // differ.
  for (const Case& c : cases)
    EXPECT_EQ(c.write(), c.expected) << c.what;
}

// Sets only self, the two connection words and the history revision. Everything else in the
// expected text, including ready, platform and caps, pins what a default StateView writes.
TEST(Views, SnapshotWithoutShareOrPairingWritesNullInPlace) {
  StateView s;
  s.self = {"0123456789abcdef0123456789abcdef", "Desk", "desktop", "macOS"};
  s.signaling = "online";
  s.lan = "on";
  s.history_rev = 7;
  // The settings are inserted from Settings::defaults(), so a new default needs no edit here. The
  // version is spelled out and has to be changed together with the one the snapshot reports.
  const std::string expected =
      R"({"ready":true,"autoSend":[],"share":null,"platform":"desktop",)"
      R"("self":{"id":"0123456789abcdef0123456789abcdef","name":"Desk","type":"desktop",)"
      R"("os":"macOS","version":"1.4.1"},"settings":)" +
      Settings::defaults().to_text() +
      R"(,"signaling":"online","lan":"on","devices":[],"nearby":[],"staged":[],"transfers":[],)"
      R"("approvals":[],"pairing":null,"historyRev":7,)"
      R"("caps":{"autoSend":true,"folderPicker":true,"receiveFolder":true,"openFiles":true,)"
      R"("lan":true,"startup":true,"share":true,"schedule":true}})";
  EXPECT_EQ(s.to_text(), expected);
}

// Fills each list and slot with views whose own text is pinned in the table above, then checks the
// key order and that nesting does not alter them.
TEST(Views, SnapshotHoldsEveryListAndSlotInItsPlace) {
  StateView s;
  s.auto_send = {RuleView{"r1", "/out", "aa", false, "missing"}};
  s.share = share_view();
  s.devices = {trusted_device()};
  s.nearby = {nearby_device()};
  s.staged = {StagedView{"s1", "a.txt", 1, 1, false}};
  // Two different transfers, the finished one first, so that the comparison below also covers the
  // order of the array.
  s.transfers = {finished_receive(), fresh_send()};
  // Free space is known but there is no expiry, a mix that neither approval row in the table has.
  s.approvals = {ApprovalView{"t9", "aa", "Desk", "x", 1, 0, {}, {}, 77, std::nullopt}};
  s.pairing = pairing_without_peer();

  // The ordered type keeps keys as they were inserted. Plain nlohmann::json sorts them, which
  // would put "approvals" first and make the order check meaningless.
  const nlohmann::ordered_json v = s.to_value();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ready", "autoSend", "share", "platform", "self", "settings",
                                      "signaling", "lan", "devices", "nearby", "staged",
                                      "transfers", "approvals", "pairing", "historyRev", "caps"}));
  // Each nested view keeps the exact form it has on its own.
  EXPECT_EQ(v["autoSend"][0].dump(), s.auto_send[0].to_text());
  EXPECT_EQ(v["share"].dump(), share_view().to_text());
  EXPECT_EQ(v["devices"][0].dump(), trusted_device().to_text());
  EXPECT_EQ(v["nearby"][0].dump(), nearby_device().to_text());
  EXPECT_EQ(v["staged"][0].dump(), s.staged[0].to_text());
  // Compares the whole array with list_text, so separators and order count as well as the
  // elements.
  EXPECT_EQ(v["transfers"].dump(), list_text(s.transfers));
  EXPECT_EQ(v["approvals"][0].dump(), s.approvals[0].to_text());
  EXPECT_EQ(v["pairing"].dump(), pairing_without_peer().to_text());
  // Ties the two outputs together: the text written directly must equal the dump of the value tree
  // checked above.
  EXPECT_EQ(v.dump(), s.to_text());
}
