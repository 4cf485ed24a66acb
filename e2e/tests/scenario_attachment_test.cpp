// Scenario: a file of 1 MiB. Ann and Ben are a ready pair (chat_pair.hpp). Ann attaches a 1 MiB
// picture through her window's file dialog (typing its path there) and sends it with a caption; while its chunks travel, the kernel of Ann's namespace alters a byte in each of the
// first few large datagrams her node sends (an nftables rule in that namespace, bounded by a
// quota), so the nodes that get them refuse them; the transfer recovers on its own: Ben's window
// shows the file complete and opens it in its preview, and Ann's transfer is acknowledged.
// Screenshots of both windows end the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/tests/chat_pair.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kFileName = "zzz4-picture.bmp";
constexpr std::uint32_t kPictureWidth = 1024;
constexpr std::uint32_t kPictureHeight = 341;
constexpr std::size_t kFileBytes = 1048576;
// The network layout's chunk: the picture travels as 171 of them, one mailbox packet each.
constexpr std::size_t kChunkBytes = 6144;
constexpr std::size_t kChunks = (kFileBytes + kChunkBytes - 1) / kChunkBytes;
// Each packet is a slot check, the write and the slot index's read and write on Ann's side, then
// Ben's read and acknowledgement and Ann's collection of it, one job after another on each side,
// with at most 8 chunks unacknowledged: 7-8 s a chunk while the acknowledgements keep up (under
// the sanitizers, 12 nodes, machine load 45-50), so the file takes about 25 minutes there.
constexpr auto kPerChunk = std::chrono::seconds(15);
constexpr const char* kTamperTable = "zantle_e2e_tamper";
// What a node logs (at debug level) when an envelope's checks fail (its signature covers every byte).
constexpr const char* kRefusedEnvelope = "envelope failed to decode";

// A 24-bit BMP of exactly 1 MiB: 1024 x 341 pixels of noise (nothing to compress), its pixels at
// offset 1024 (the gap after the 54-byte headers is zero).
std::vector<std::uint8_t> make_picture() {
  std::vector<std::uint8_t> b(kFileBytes, 0);
  auto le16 = [&](std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto le32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  constexpr std::uint32_t offset = 1024;
  static_assert(offset + kPictureWidth * 3 * kPictureHeight == kFileBytes);
  b[0] = 'B';
  b[1] = 'M';
  le32(2, kFileBytes);
  le32(10, offset);
  le32(14, 40);
  le32(18, kPictureWidth);
  le32(22, kPictureHeight);
  le16(26, 1);
  le16(28, 24);
  le32(34, kPictureWidth * 3 * kPictureHeight);
  std::uint64_t x = 0x5a5a0004u;
  for (std::size_t i = offset; i < b.size(); ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    b[i] = static_cast<std::uint8_t>(x >> 56);
  }
  return b;
}

// Runs a shell command; its standard output and whether it exited 0.
std::pair<std::string, bool> attachment_shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {out, false};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, status == 0};
}

// The packets each rule of the tamper table has altered so far.
std::vector<std::uint64_t> tamper_counts(const std::string& ns) {
  auto [listing, ok] = attachment_shell(fmt::format("ip netns exec {} nft list table inet {}", ns, kTamperTable));
  std::vector<std::uint64_t> counts;
  if (!ok) return counts;
  static const std::regex packets("counter packets ([0-9]+)");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), packets); it != std::sregex_iterator(); ++it) {
    counts.push_back(std::stoull((*it)[1].str()));
  }
  return counts;
}

std::size_t refused_envelopes(TestNetwork& network) {
  std::size_t n = 0;
  for (const auto& node : network.nodes()) {
    std::ifstream in(node.log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(kRefusedEnvelope) != std::string::npos) ++n;
    }
  }
  return n;
}

// The row of a file message whose text starts with `caption`, or an empty object.
json file_row_of(const json& rows, const std::string& caption) {
  if (rows.is_array()) {
    for (const auto& r : rows) {
      if (r.is_object() && r.value("text", "").rfind(caption, 0) == 0 && !r.value("attachment_id", "").empty()) return r;
    }
  }
  return json::object();
}

class E2eAttachment : public ChatPairTest {
 protected:
  std::string run_tag() const override { return "attachment"; }
};

// About 20 minutes on 12 nodes under the sanitizers: most of it is the 171 chunks' mailbox
// round trips (each acknowledgement queued once).
TEST_F(E2eAttachment, OneMebibyteFileSentAndOpenedThroughTamperedDatagrams) {
  const std::vector<std::uint8_t> picture = make_picture();
  // A folder of Ann's files, none of them where her file dialog starts.
  const std::filesystem::path file = options_.run_folder / "ann-files" / kFileName;
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    ASSERT_TRUE(out.good());
  }
  establish_pair();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ben().call("open_chat", json::array({ann_at_ben_})));

  // Ann chooses Attach file and types the picture's path into the dialog. The window's callback
  // waits in the dialog, so a second connection does the picking.
  ASSERT_TRUE(ann().call("open_chat", json::array({ben_at_ann_})));
  std::optional<AppDriver::Answer> attached;
  std::thread attach([&] { attached = ann().ask("call attach_file " + json::array({ben_at_ann_}).dump(), 120s); });
  AppDriver dialog;
  const std::string socket = network_->apps()[0].driver_socket.string();
  const std::string connected = dialog.connect(socket, 10s);
  const std::string picking = connected.empty() ? pick_file_in_dialog(dialog, file, 30s) : connected;
  attach.join();
  ASSERT_EQ(connected, "");
  ASSERT_EQ(picking, "") << stage_failed("the picture picked in Ann's file dialog");
  ASSERT_TRUE(attached && attached->ok) << (attached ? attached->error : "no answer");
  ASSERT_TRUE(ann().wait_property("staged_file_label", [](const json& v) {
    return v.is_string() && v.get<std::string>().find(kFileName) != std::string::npos;
  }, 60s)) << stage_failed("the picture staged in Ann's composer");

  // The tamper rule goes in before the send: the first large datagrams (full fragments of a big
  // message, such as a chunk's store request) leave Ann's namespace with one byte changed.
  const std::string ns = network_->namespaces().namespace_name(network_->apps()[0].namespace_index);
  const auto rules = options_.run_folder / "tamper.nft";
  {
    std::ofstream out(rules);
    out << "table inet " << kTamperTable << " {\n"
        << "  chain out {\n"
        << "    type filter hook output priority 0; policy accept;\n"
        // IPv4 datagrams carry no checksum after the change, so they reach the node's own checks.
        << "    meta nfproto ipv4 udp length > 1200 quota until 4000 bytes counter @th,800,8 set 0x5a "
           "udp checksum set 0\n"
        << "    meta nfproto ipv6 udp length > 1200 quota until 4000 bytes counter @th,800,8 set 0x5a\n"
        << "  }\n}\n";
  }
  const std::size_t refused_before = refused_envelopes(*network_);
  ASSERT_TRUE(attachment_shell(fmt::format("ip netns exec {} nft -f {}", ns, rules.string())).second)
      << "the tamper rule could not be added in " << ns;

  const std::string caption = "ZZZ4 the 1 MiB picture";
  ASSERT_TRUE(ann().call("send_message", json::array({ben_at_ann_, caption})));
  ASSERT_TRUE(ann().wait_property("message_rows", [&](const json& v) { return !file_row_of(v, caption).empty(); }, 60s))
      << stage_failed("Ann's file message shown as sent");

  // Ben's window shows the file complete; the rule altered datagrams on the way.
  json ben_rows;
  ASSERT_TRUE(ben().wait_property("message_rows", [&](const json& v) {
    const json row = file_row_of(v, caption);
    return row.value("attachment_complete", false);
  }, kChunks * kPerChunk, &ben_rows)) << stage_failed("the picture received whole by Ben")
                       << "\n  Ben's row: " << file_row_of(ben_rows, caption).dump();
  const json row = file_row_of(ben_rows, caption);
  EXPECT_NE(row.value("text", "").find(fmt::format("{} \u00b7 {} bytes", kFileName, kFileBytes)), std::string::npos)
      << row.dump();
  // The rule altered datagrams on the way. None of their bytes reached the file: the last chunk's
  // arrival checks the whole file's SHA-256 before the row says complete, and the preview below
  // decodes it. (A node logs each refused envelope at debug level only.)
  const auto altered = tamper_counts(ns);
  std::uint64_t altered_total = 0;
  for (auto n : altered) altered_total += n;
  const std::size_t refused = refused_envelopes(*network_) - refused_before;
  std::printf("  datagrams altered on the wire: %llu (IPv4, IPv6: %s); refusals in the nodes' debug lines: %zu\n",
              static_cast<unsigned long long>(altered_total), fmt::format("{}", fmt::join(altered, ", ")).c_str(),
              refused);
  EXPECT_GT(altered_total, 0u) << "no large datagram left Ann's namespace while the file travelled";

  // Ben opens it: the window decodes the picture and shows it in the preview. The window gives its
  // picture to the view as a source text of the window's image provider, a new revision each time
  // it changes (a file that does not decode leaves the old picture and says why in the status).
  const json placeholder = ben().get("preview_image");
  ASSERT_TRUE(ben().call("preview_attachment", json::array({ann_at_ben_, row.value("attachment_id", "")})));
  EXPECT_TRUE(ben().wait_property("preview_open", [](const json& v) { return v == true; }, 30s))
      << stage_failed("the picture opened by Ben");
  const json image = ben().get("preview_image");
  EXPECT_TRUE(image.is_string() && image.get<std::string>().rfind("image://zantle/preview_image?rev=", 0) == 0)
      << image.dump();
  EXPECT_NE(image, placeholder) << "the preview still shows what it showed before: " << ben().get("conversation_status");
  EXPECT_TRUE(ben().wait_answer("items", [](const json& v) {
    return v.is_array() && std::find(v.begin(), v.end(), json("PreviewPicture")) != v.end();
  }, 10s)) << "no preview picture in Ben's window";
  EXPECT_TRUE(ben().shot((shots_ / "attachment-ben.png").string())) << ben().last_error();

  // Ann's side: her own copy is complete from the start; her message reads "delivered" only once
  // Ben's program acknowledged every chunk (until then it stays "submitted").
  json ann_rows;
  EXPECT_TRUE(ann().wait_property("message_rows", [&](const json& v) {
    return file_row_of(v, caption).value("meta", "").find("\u00b7 delivered") != std::string::npos;
  }, 300s, &ann_rows)) << stage_failed("Ann's transfer acknowledged")
                       << "\n  Ann's row: " << file_row_of(ann_rows, caption).dump();
  EXPECT_TRUE(ann().shot((shots_ / "attachment-ann.png").string())) << ann().last_error();
}

}  // namespace
}  // namespace zantle::e2e
