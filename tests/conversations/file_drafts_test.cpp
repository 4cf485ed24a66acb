// The composer's file and the received files on the recording window: a real file staged through
// the broker into a private file draft, sent as an attachment event and carried chunk by chunk to
// the peer, which previews it and saves it to a new file (checked with `sha256sum`); the draft's
// edge cases; saving and previewing against a scripted attachment double.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/tests/freed_memory_scan.hpp"
#include "brisel-tools/src/panic.hpp"
#include "src/attachments/attachment_services.hpp"
#include "src/attachments/upload_staging.hpp"
#include "src/conversations/desktop/file_handlers.hpp"
#include "src/startup/message_rows.hpp"
#include "src/window/recording_window.hpp"
#include "tests/attachments/support.hpp"
#include "tests/conversations/rich_pair.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle::conversation_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The bytes come through a stream-buffer iterator, so whitespace and zero bytes are kept. A file
// that cannot be opened gives an empty vector rather than a failure, so a test where absence
// matters checks `fs::exists` first.
std::vector<std::uint8_t> file_content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// An existing file is cut to nothing and rewritten. The stream is a temporary, so it is flushed
// and closed before the function returns and the file can be read or chosen at once. A failed
// write is not reported here.
void write_content(const fs::path& p, brisel::ByteView bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

// An image fixture written by the standard-library writer the decoder tests use.
fs::path image_fixture(const fs::path& dir, const std::string& kind, int w, int h, const std::string& extra,
                       const std::string& name) {
  const fs::path out = dir / name;
  // Only the script and output paths are quoted for the shell. `kind` and `extra` go in bare, so
  // `extra` may hold several arguments, and a folder name with a single quote in it would break
  // the command.
  const std::string cmd = fmt::format("/usr/bin/python3 '{}/platform/tests/image_fixtures.py' {} {} {} '{}' {}",
                                      ZANTLE_SOURCE_DIR, kind, w, h, out.string(), extra);
  // A function that returns a value cannot use `ASSERT_EQ`, so a failed writer marks the test
  // failed and still hands back the path, which may name no file.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

std::string sha256_of(const fs::path& p) {
  std::string out;
  EXPECT_EQ(records::testing::run_command("sha256sum '" + p.string() + "'", &out), 0);
  // `sha256sum` prints 64 hex digits and then the file name. The name differs between the two
  // files compared, so only the digits are kept.
  return out.substr(0, 64);
}

// A dialog whose answer may first run something (another handler) while it is open.
class HookedDialog final : public platform::FileDialog {
 public:
  // Answers are used from front to back, one for each dialog shown. An empty queue acts like a
  // cancelled dialog, so a test that forgets to queue a path sees a cancel and not an error.
  std::deque<std::optional<fs::path>> answers;
  std::function<void()> while_open;
  std::vector<platform::FileDialogRequest> requests;
  std::optional<fs::path> show(const platform::FileDialogRequest& request) override {
    requests.push_back(request);
    // The hook runs after the request is recorded and before an answer is taken, which is when a
    // real dialog would let other events through. Whatever it calls runs inside the handler that
    // opened the dialog.
    if (while_open) while_open();
    if (answers.empty()) return std::nullopt;
    auto next = answers.front();
    answers.pop_front();
    return next;
  }
};

// Drives the window's handlers against two paired instances that share one attachment service but
// keep separate books and stores. The window works for the instance `acting` points at, while
// `send`, `draft` and `store_draft` use `a` whatever `acting` is.
class FileDraftFlow : public RichPair {
 protected:
  attachments::StoredAttachmentServices stored;
  AttachmentServices& attachment_calls() override { return stored; }
  window::RecordingWindow w;
  std::shared_ptr<desktop::DesktopCells> cells = std::make_shared<desktop::DesktopCells>();
  std::shared_ptr<HookedDialog> dialog = std::make_shared<HookedDialog>();
  // The cells look this pointer up at each call, so changing it moves the installed handlers to
  // the other side without installing them again.
  Instance* acting = &a;
  bool updating = false;
  ScratchFolder files_dir;
  // One counter feeds both the window's operation IDs and the message IDs drawn in `send`, so no
  // number is used twice in a test. The first ID drawn starts with `00000001`.
  int next_id = 0;

  void SetUp() override {
    RichPair::SetUp();
    negotiate();
    cells->book = [this] { return &acting->book; };
    cells->store = [this] { return &acting->store; };
    desktop::DesktopContext context;
    context.cells = cells;
    context.protected_update_running = [this] { return updating; };
    context.new_operation_id = [this] { return fmt::format("{:08x}-2222-4222-8222-222222222222", ++next_id); };
    context.backend_ready = [] { return true; };
    // The clock stands still, so nothing the handlers measure with it can depend on how fast the
    // test runs.
    context.monotonic_now = [] { return std::chrono::steady_clock::time_point{}; };
    // The service is a member of the fixture, so the shared pointer gets a deleter that does
    // nothing; the default one would delete an object that was never allocated by itself. `stored`
    // is declared before `w` and therefore outlives the window and its handlers.
    context.attachments = std::shared_ptr<AttachmentServices>(&stored, [](AttachmentServices*) {});
    context.file_dialog = dialog;
    desktop::install_group_handlers(w, context);
    w.set_current_contact_id(1);
  }
  fs::path put(const std::string& name, brisel::ByteView bytes) {
    const fs::path p = files_dir / name;
    write_content(p, bytes);
    return p;
  }
  // Queues one answer for the next dialog; `nullopt` stands for a cancel. An answer that is not
  // used stays in the queue and goes to whichever dialog opens later.
  void choose(std::optional<fs::path> p) { dialog->answers.push_back(std::move(p)); }
  // Calls the send directly and not through a window callback, so a test can look at the exact
  // result or error. The last argument is a generator, which lets the send draw a message ID only
  // when it needs a new one.
  EventResult<desktop::FileDraftSend> send(const std::string& caption) {
    return desktop::send_file_draft(a.book, a.contact(), a.store, caption, stored,
                                    [this] { return fmt::format("{:08x}-3333-4333-8333-333333333333", ++next_id); });
  }
  // A draft that cannot be read fails the test and also comes back as `nullopt`, so an expectation
  // that no draft is left cannot pass quietly on a read error.
  std::optional<FileDraft> draft() {
    auto d = desktop::load_file_draft(a.book, a.store, 1);
    EXPECT_TRUE(d) << d.error();
    return d ? *d : std::nullopt;
  }
  // The contact's draft record as `text`, in place of what the program wrote.
  void store_draft(std::string_view text) {
    // Writes straight to the record that `load_file_draft` reads, without going through
    // `save_file_draft`, so a test can store forms the program itself does not produce. A failed
    // `ASSERT_TRUE` here leaves only this helper, and the calling test goes on.
    std::vector<secure_store::ExtensionWrite> writes;
    writes.push_back({contact_record_key(a.book, 1),
                      brisel::SecretBytes(brisel::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                           text.size()))});
    const secure_store::ExtensionUpdate update{std::string(kFileDraftsScope), std::move(writes), {}};
    ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&update, 1)));
  }
};

// Follows one file from the sender's dialog to the receiver's disk. The steps depend on each
// other: the draft gives the ID used on both sides, the announcement has to arrive before the
// chunks, and preview and save need all the chunks.
TEST_F(FileDraftFlow, AStagedImageIsSentPreviewedAndSavedByThePeer) {
  const fs::path image = image_fixture(files_dir.path(), "bmp", 200, 100, "24", "Photo.BMP");
  choose(image);
  w.attach_file(1);
  ASSERT_EQ(w.conversation_status(), desktop::text::kFileReady);
  EXPECT_EQ(w.staged_file_label(), "Photo.BMP");
  ASSERT_EQ(dialog->requests.size(), 1u);
  EXPECT_EQ(dialog->requests[0].title, "Attach a private file (up to 8 MiB)");
  auto staged = draft();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->name, "Photo.BMP");
  EXPECT_FALSE(staged->pending_id);

  // The answer queued here has to be used up by the refused attempt. Left in the queue, it would
  // be taken by the first save below in place of `saved.bmp`.
  choose(image);
  w.attach_file(1);
  EXPECT_EQ(w.conversation_status(), "Send or remove the current file before choosing another.");

  auto sent = send("look");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, desktop::FileDraftSend::Sent);
  EXPECT_FALSE(draft());
  // With the draft gone, a send is a success that reports `NothingStaged`, so a caller can tell a
  // plain text from a file send that failed.
  EXPECT_EQ(*send("plain text"), desktop::FileDraftSend::NothingStaged);

  // The announcement, then its chunks once the peer stored it.
  EXPECT_EQ(pump_and_carry(a), 1u);
  std::size_t chunks = 0;
  for (int i = 0; i < 4; ++i) chunks += pump_and_carry(a);
  // The bitmap has 200 * 100 * 3 = 60,000 pixel bytes after 54 header bytes; a row is 600 bytes, a
  // multiple of four, and needs no padding. Adding 6,143 rounds the division up: 66,197 / 6,144
  // gives 10 chunks, the last one partly filled.
  EXPECT_EQ(chunks, (200u * 100 * 3 + 54 + 6143) / 6144);

  // From here the same window shows the receiver's side. The attachment ID from the sender's draft
  // is also the one the peer stored.
  acting = &b;
  w.preview_attachment(1, staged->id);
  EXPECT_TRUE(w.preview_open()) << w.conversation_status();
  // The preview is scaled up to 1600 pixels wide and keeps the 2:1 shape, so 200x100 becomes
  // 1600x800.
  EXPECT_EQ(w.preview_image().width(), 1600u);
  EXPECT_EQ(w.preview_image().height(), 800u);

  // A dialog that runs another handler while it is open: no borrow is held meanwhile.
  const fs::path saved = files_dir / "saved.bmp";
  choose(saved);
  // The hook previews the same attachment, which needs the same book and store as the save that is
  // waiting. If the save kept hold of them across the dialog, the two would collide.
  dialog->while_open = [this, &staged] { w.preview_attachment(1, staged->id); };
  w.save_attachment(1, staged->id);
  dialog->while_open = nullptr;
  EXPECT_EQ(w.conversation_status(), desktop::text::kSaved);
  EXPECT_EQ(dialog->requests.back().title, "Save verified private attachment");
  EXPECT_EQ(dialog->requests.back().default_file_name, "Photo.BMP");
  // Equal digests cover the whole path at once: staging in pieces, chunking, reassembly on the
  // peer and writing the saved file.
  EXPECT_EQ(sha256_of(saved), sha256_of(image));
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // `st_mode` also holds the file type, so it is masked to the permission bits. The saved
  // plaintext may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file is never overwritten; a cancelled dialog writes nothing.
  const auto before = file_content(image);
  choose(image);
  w.save_attachment(1, staged->id);
  EXPECT_EQ(w.conversation_status(), "Choose a new destination file; existing files are preserved.");
  EXPECT_EQ(file_content(image), before);
  // A cancel is seen by the status not changing, so the refusal from the step above has to be
  // cleared first.
  w.set_conversation_status("");
  choose(std::nullopt);
  w.save_attachment(1, staged->id);
  EXPECT_EQ(w.conversation_status(), "");
}

// A draft never sent may leave "pending_id" and "caption" out, or hold them as null (what this
// program has always written): both read as a draft without them, and the send goes as for any
// draft. A draft that did not read would refuse every send to the contact, its texts too.
TEST_F(FileDraftFlow, AStoredDraftReadsWithItsUnsetFieldsLeftOutOrNull) {
  choose(put("notes.txt", attachments::testing::file_bytes(100)));
  w.attach_file(1);
  // The ID and token come from a real staged upload, so the handwritten records below still point
  // at a transfer that can be sent.
  const FileDraft staged = *draft();
  // `json(...).dump()` puts the quotes and any escapes around each value, so the pieces can be
  // pasted into either form of record.
  const std::string fields =
      fmt::format(R"("id":{},"token":{},"name":"notes.txt")", json(staged.id).dump(), json(staged.token).dump());
  // The three forms are an object with nulls, an array with the fields by position, and an object
  // without the two fields. The last one stays in the store after the loop and is the draft sent
  // below, so the order matters.
  for (const std::string& stored :
       {"{" + fields + R"(,"pending_id":null,"caption":null})",
        fmt::format(R"([{},{},"notes.txt",null,null])", json(staged.id).dump(), json(staged.token).dump()),
        "{" + fields + "}"}) {
    SCOPED_TRACE(stored);
    store_draft(stored);
    EXPECT_EQ(draft(), (FileDraft{staged.id, staged.token, "notes.txt", std::nullopt, std::nullopt}));
  }
  auto sent = send("with both left out");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, desktop::FileDraftSend::Sent);
  EXPECT_EQ(pump_and_carry(a), 1u) << "one announcement";
}

// Each refusal must leave no draft behind, which is checked once after all of them. The second
// half stages a valid file and removes it again, so it relies on that clean start.
TEST_F(FileDraftFlow, ChoosingAFileChecksItBeforeAnythingIsStaged) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"empty.bin", 0, "Choose a nonempty file up to 8 MiB."},
      {"big.bin", desktop::kMaxFileBytes + 1, "Choose a file up to 8 MiB."},
  };
  for (const auto& c : cases) {
    const fs::path p = files_dir / c.name;
    std::ofstream(p, std::ios::binary).close();
    // The file is created empty and then stretched to its size, so the case one byte over the
    // limit needs no 8 MiB buffer. `resize_file` works only on a file that exists.
    fs::resize_file(p, c.size);
    choose(p);
    w.attach_file(1);
    EXPECT_EQ(w.conversation_status(), c.status) << c.name;
  }
  choose(files_dir / "missing.bin");
  w.attach_file(1);
  EXPECT_EQ(w.conversation_status(), "Could not open the selected file.");
  updating = true;
  // No answer is queued, so a dialog shown here would count as cancelled and leave the status
  // alone. The message therefore comes from the update check.
  w.attach_file(1);
  EXPECT_EQ(w.conversation_status(), "Wait for the protected account update to finish.");
  w.remove_attachment(1);
  EXPECT_EQ(w.conversation_status(), "Wait for the protected update.");
  updating = false;
  EXPECT_FALSE(draft());
  // Cancelled: no message, nothing staged.
  w.set_conversation_status("");
  choose(std::nullopt);
  w.attach_file(1);
  EXPECT_EQ(w.conversation_status(), "");

  // Pieces of 49,152 bytes, the last shorter (the 8 MiB layout is the broker's own test); removing
  // the file cancels the upload.
  const auto whole = attachments::testing::file_bytes(2 * desktop::kUploadPieceBytes + 100);
  // Two full pieces and 100 bytes more make 98,404 bytes in three pieces, so both a full and a
  // short piece are staged. Only the last extension counts, and `.gz` has no media type of its
  // own.
  choose(put("archive.tar.gz", whole));
  w.attach_file(1);
  ASSERT_EQ(w.conversation_status(), desktop::text::kFileReady);
  auto staged = draft();
  ASSERT_TRUE(staged);
  auto descriptor = stored.load_attachment_descriptor(a.store, *messaging_context_for_contact(a.book, a.contact()),
                                                      staged->id);
  ASSERT_TRUE(descriptor) << descriptor.error();
  EXPECT_EQ(descriptor->size, whole.size());
  EXPECT_EQ(descriptor->mime, "application/octet-stream");
  w.remove_attachment(1);
  EXPECT_FALSE(draft());
  // Removing the file has to drop the transfer as well as the draft. With the draft gone, nothing
  // in the composer would lead back to an upload left in the store.
  EXPECT_FALSE(stored.transfer_exists(a.store, *messaging_context_for_contact(a.book, a.contact()), staged->id));
  EXPECT_EQ(w.staged_file_label(), "");
  w.remove_attachment(1);  // nothing staged: only the rows
  EXPECT_EQ(w.staged_file_label(), "");
}

// Covers the two points at which a send can stop after its message ID was saved. The rule is that
// a message already queued under that ID is completed and never queued a second time.
TEST_F(FileDraftFlow, ASendCutShortIsRetriedUnderItsSavedMessageId) {
  choose(put("notes.pdf", attachments::testing::file_bytes(5000)));
  w.attach_file(1);
  ASSERT_EQ(w.conversation_status(), desktop::text::kFileReady);
  // 4,097 bytes is one over the longest caption accepted. The refusal leaves the draft as it was:
  // the same call gives the same error again, and the draft is still there to be loaded below.
  EXPECT_FALSE(send(std::string(4097, 'c')));
  EXPECT_EQ(send(std::string(4097, 'c')).error(), "Use a file caption under 4 KB.");
  // A crash after the draft saved its message ID and before the intent was queued.
  auto staged = *draft();
  // The ID and caption are set by hand and saved, which leaves the store as an interrupted send
  // would: the draft names a message that does not exist yet.
  staged.pending_id = "0a0a0a0a-4444-4444-8444-444444444444";
  staged.caption = "first";
  ASSERT_TRUE(desktop::save_file_draft(a.book, a.store, 1, staged));
  // Then a crash after the intent was queued and before the draft went: only the same caption goes,
  // and finds the send already done.
  auto descriptor = stored.load_attachment_descriptor(a.store, *messaging_context_for_contact(a.book, a.contact()),
                                                      staged.id);
  // Queues the message the draft names, with the same ID, descriptor and caption, while the draft
  // stays in place. A retry now has to find this message instead of making another.
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, *staged.pending_id,
                                RichEvent{RichEvent::Attachment{*descriptor, "first"}}, nullptr, &stored));
  // The queued message already carries "first". Accepting "second" would either lose the new
  // caption or announce the file twice, so the send is refused and the draft kept.
  auto changed = send("second");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "The saved send is awaiting confirmation. Retry its original caption before changing it.");
  // The matching caption lets the send recognise its own message. It clears the draft and reports
  // `Sent`, and the count below shows that one announcement goes out, not two.
  auto same = send("first");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, desktop::FileDraftSend::Sent);
  EXPECT_FALSE(draft());
  EXPECT_EQ(pump_and_carry(a), 1u) << "one announcement";
}

// Here the ID was saved but no message was queued under it, so nothing ties the draft to its old
// caption. The new caption is accepted and sent under a fresh ID.
TEST_F(FileDraftFlow, ANewCaptionAfterACrashBeforeQueueingDrawsANewId) {
  choose(put("notes.txt", attachments::testing::file_bytes(100)));
  w.attach_file(1);
  auto staged = *draft();
  staged.pending_id = "0b0b0b0b-4444-4444-8444-444444444444";
  staged.caption = "first";
  ASSERT_TRUE(desktop::save_file_draft(a.book, a.store, 1, staged));
  // 4,096 bytes is the longest caption accepted, the other side of the limit tested with 4,097.
  auto sent = send(std::string(4096, 'd'));
  ASSERT_TRUE(sent) << sent.error();
  auto accepted = attachments::accepted_message_for_attachment(a.book, a.store, staged.id, 1);
  // The outer value says whether the lookup worked and the inner one whether a message was found.
  // Both are checked before the double dereference below.
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_NE(**accepted, *staged.pending_id);
}

// A file's row shows its caption with the file's name and size: the caption is a decrypted text,
// and no buffer that row is made in keeps it once freed, on the sender's side and the receiver's.
TEST_F(FileDraftFlow, AFileRowLeavesNoCaptionInFreedMemory) {
  choose(put("notes.txt", attachments::testing::file_bytes(100)));
  w.attach_file(1);
  ASSERT_EQ(w.conversation_status(), desktop::text::kFileReady);
  // Longer than a formatting buffer keeps in itself: one grown on the heap would hold it.
  std::string caption = "ZZZ0 a caption of a file, shown in its row with the name and size ";
  while (caption.size() < 1500) caption += "and more of it ";
  ASSERT_TRUE(send(caption));
  // Carries the announcement to the peer, so that the receiver has a row with this caption to
  // build as well.
  EXPECT_GE(pump_and_carry(a), 1u);
  using Scan = brisel::test::FreedMemoryScan;
  // The patterns and the row's expected start are made before the scan starts: their own
  // temporaries are freed unwiped.
  const std::vector<Scan::Pattern> patterns{Scan::text("caption", caption)};
  const std::string row_start = caption + "\nnotes.txt \u00b7 100 bytes";
  for (Instance* side : {&a, &b}) {
    SCOPED_TRACE(side == &a ? "sender" : "receiver");
    // The scan takes its patterns by move, so each side gets its own copy, made before the scan
    // starts watching.
    auto copy = patterns;
    Scan scan(std::move(copy));
    bool shown = false;
    {
      // The window lives in an inner block so that its rows are destroyed before `found` is
      // called. Buffers still in use at that point would not count as freed and would go
      // unchecked.
      window::RecordingWindow rows;
      build_message_rows(rows, side->book, &side->store, &side->contact(), MessageRowSources{&stored, {}});
      // Only a flag leaves the block. Copying the row's text out for a later comparison would add
      // a caption buffer of the test's own.
      for (const auto& r : rows.message_rows()) shown = shown || r.text.starts_with(row_start);
    }
    const auto found = scan.found();
    EXPECT_TRUE(shown);
    // The streamed message is evaluated only when the expectation fails, so `front` is not called
    // on an empty list.
    EXPECT_TRUE(found.empty()) << found.front();
  }
}

// The table covers upper and lower case, a double extension, a name without a dot, a dot at the
// end and a byte outside ASCII. Whatever is not recognised falls back to
// `application/octet-stream` and is not an error.
TEST(FileDraftMediaTypes, ExtensionsSelectTheMediaType) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Photo.JPG", "image/jpeg"},  {"a.jpeg", "image/jpeg"}, {"a.png", "image/png"},
      {"clip.mp4", "video/mp4"},    {"v.M4A", "audio/mp4"},   {"s.mp3", "audio/mpeg"},
      {"s.wav", "audio/wav"},       {"s.ogg", "audio/ogg"},   {"doc.pdf", "application/pdf"},
      {"archive.tar.gz", "application/octet-stream"},        {"README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},             {"x.\xff", "application/octet-stream"}};
  for (const auto& [name, type] : table) EXPECT_EQ(desktop::attachment_media_type(name), type) << name;
}

}  // namespace
}  // namespace zantle::conversation_testing

namespace zantle::conversation_testing {
namespace {

// Received files from a script: the verified plaintext preview reads, and "attachment_read" answers
// of a broker (pieces, an optional error after them).
class ScriptedFiles final : public AttachmentServices {
 public:
  std::optional<brisel::Bytes> verified;  // none: unverified
  // The request's index picks the piece, and an index past the end is answered with an error. A
  // script without a final `eof` therefore ends in a failed read.
  std::vector<json> pieces;
  // Called with each requested index before the answer is chosen, including an index past the end,
  // so a test can change the disk just before a read fails.
  std::function<void(std::uint64_t)> on_read;
  EventResult<void> receive_attachment_chunk(const AddressBook&, const SavedContact&, secure_store::SecureStore&,
                                             brisel::ByteView) override {
    // Operations that preview and save have no need for return an error, so a handler that came to
    // call one would not go on with made-up data.
    return brisel::Err(std::string("unused"));
  }
  bool attachment_held(secure_store::SecureStore&, const attachments::TransferContext&, std::string_view) override {
    return true;
  }
  bool outgoing_transfer_available(secure_store::SecureStore&, const attachments::TransferContext&,
                                   std::string_view) override {
    return false;
  }
  EventResult<void> acknowledge_attachment_chunk(secure_store::SecureStore&, const attachments::TransferContext&,
                                                 std::string_view, std::uint32_t, std::string_view,
                                                 std::uint64_t) override {
    return brisel::Err(std::string("unused"));
  }
  EventResult<void> expire_attachment_transfers(secure_store::SecureStore&, const attachments::TransferContext&,
                                                std::uint64_t, std::optional<std::uint64_t>) override {
    return {};
  }
  bool transfer_exists(secure_store::SecureStore&, const attachments::TransferContext&, std::string_view) override {
    return false;
  }
  EventResult<std::vector<PairTransfer>> list_pair_transfers(secure_store::SecureStore&,
                                                             const attachments::TransferContext&) override {
    return std::vector<PairTransfer>{};
  }
  EventResult<RichAttachment> load_attachment_descriptor(secure_store::SecureStore&,
                                                         const attachments::TransferContext&,
                                                         std::string_view) override {
    return brisel::Err(std::string("unused"));
  }
  EventResult<std::vector<AttachmentChunk>> attachment_send_window(secure_store::SecureStore&,
                                                                   const attachments::TransferContext&,
                                                                   std::string_view, std::size_t,
                                                                   std::uint64_t) override {
    return brisel::Err(std::string("unused"));
  }
  std::optional<AttachmentTransferSummary> transfer_summary(secure_store::SecureStore&,
                                                            const attachments::TransferContext&, std::string_view,
                                                            bool) override {
    return std::nullopt;
  }
  EventResult<brisel::SecretBytes> read_verified_attachment(secure_store::SecureStore&,
                                                            const attachments::TransferContext&,
                                                            std::string_view) override {
    if (!verified) return brisel::Err(std::string("The attachment is incomplete or has not passed integrity verification."));
    return brisel::SecretBytes(brisel::ByteView(*verified));
  }
  EventResult<brisel::SecretString> run_attachment_operation(const AddressBook&, secure_store::SecureStore&,
                                                             const json& request) override {
    const std::uint64_t index = request.at("index").get<std::uint64_t>();
    if (on_read) on_read(index);
    if (index >= pieces.size()) return brisel::Err(std::string("The attachment read index is invalid."));
    return brisel::SecretString(pieces[index].dump());
  }
};

// Runs the preview and save handlers on `b` alone, with every file answer taken from `scripted`.
// No transfer takes place, so a test can set up broken or endless files that a real broker would
// not deliver.
class PreviewAndSave : public RichPair {
 protected:
  std::shared_ptr<ScriptedFiles> scripted = std::make_shared<ScriptedFiles>();
  window::RecordingWindow w;
  std::shared_ptr<desktop::DesktopCells> cells = std::make_shared<desktop::DesktopCells>();
  std::shared_ptr<platform::ScriptedFileDialog> dialog = std::make_shared<platform::ScriptedFileDialog>();
  bool updating = false;
  bool store_open = true;
  ScratchFolder files_dir;
  // The scripted service ignores the ID, so any value would do.
  const std::string attachment_id = "0c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e";

  void SetUp() override {
    RichPair::SetUp();
    cells->book = [this] { return &b.book; };
    // Asked for at each use, so a test can close the store after the handlers were installed.
    cells->store = [this] { return store_open ? &b.store : nullptr; };
    desktop::DesktopContext context;
    context.cells = cells;
    context.protected_update_running = [this] { return updating; };
    context.attachments = scripted;
    context.file_dialog = dialog;
    desktop::install_rich_handlers(w, context);
  }
  brisel::Bytes image(const std::string& kind, int width, int height, const std::string& extra) {
    // Every image is written under the same name and read back at once, so a later one may
    // overwrite it.
    return file_content(image_fixture(files_dir.path(), kind, width, height, extra, "fixture"));
  }
  static json piece(std::string_view text, std::optional<bool> eof) {
    json p{{"name", "r.txt"},
           {"data_b64", brisel::encode_base64url(brisel::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                                  text.size()))}};
    // `eof` is left out altogether when no value is given, which is a different answer from
    // `false` and is tested as such.
    if (eof) p["eof"] = *eof;
    return p;
  }
};

TEST_F(PreviewAndSave, PreviewsOnlySupportedImagesWithinTheLimit) {
  auto truncated = image("png", 40, 40, "rgb");
  // Cutting the end leaves the PNG signature in place, so the file is recognised as an image and
  // fails only in decoding. It gets the same message as an image that is too large.
  truncated.resize(truncated.size() - 30);
  const std::string pdf = "%PDF-1.4\n%%EOF\n";
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  struct Case {
    std::string what;
    std::optional<brisel::Bytes> bytes;
    std::string status;  // empty: shown
  };
  const std::vector<Case> cases = {
      {"PNG 5000x100", image("png", 5000, 100, "gray"), std::string(desktop::text::kImageLimit)},
      {"truncated PNG", truncated, std::string(desktop::text::kImageLimit)},
      {"PDF", brisel::Bytes(pdf.begin(), pdf.end()), std::string(desktop::text::kNoFormat)},
      {"GIF", brisel::Bytes(gif.begin(), gif.end()), std::string(desktop::text::kNoFormat)},
      {"unverified", std::nullopt, "The attachment is incomplete or has not passed integrity verification."},
      {"PNG named anything", image("png", 30, 10, "rgb"), ""},
  };
  for (const auto& c : cases) {
    // Both the open flag and the status outlast a call, so they are reset for each case; otherwise
    // one case could pass on the result of the one before.
    w.set_preview_open(false);
    w.set_conversation_status("");
    scripted->verified = c.bytes;
    w.preview_attachment(1, attachment_id);
    EXPECT_EQ(w.conversation_status(), c.status) << c.what;
    EXPECT_EQ(w.preview_open(), c.status.empty()) << c.what;
  }
  EXPECT_EQ(w.preview_image().width(), 1600u);
  // The last case is the only one shown, so its image is the one measured. Scaled to 1600 wide,
  // 30x10 gives a height of 10 * 1600 / 30 = 533.3, cut to 533.
  EXPECT_EQ(w.preview_image().height(), 533u);
  // No guard for the protected update; ids below 1 and a closed store are refused.
  updating = true;
  // The preview is closed first, so finding it open afterwards proves that this call opened it
  // during the update.
  w.set_preview_open(false);
  w.preview_attachment(1, attachment_id);
  EXPECT_TRUE(w.preview_open());
  w.preview_attachment(0, attachment_id);
  EXPECT_EQ(w.conversation_status(), "The contact is unavailable.");
  store_open = false;
  w.preview_attachment(1, attachment_id);
  EXPECT_EQ(w.conversation_status(), "Protected storage is unavailable.");
  w.save_attachment(1, attachment_id);
  EXPECT_EQ(w.conversation_status(), "Protected storage is unavailable.");
}

TEST_F(PreviewAndSave, AFailedSaveRemovesOnlyItsOwnPartialFile) {
  const fs::path target = files_dir / "out.txt";
  // Pieces without "eof": reading goes on until the broker refuses, then the partial file goes.
  scripted->pieces = {piece("one ", std::nullopt), piece("two ", false)};
  dialog->answer(target);
  // Both a missing `eof` and `false` mean that more follows, so index 2 is requested and refused.
  // By then two pieces have been read, and the partial file must not remain as if it were
  // complete.
  w.save_attachment(1, attachment_id);
  EXPECT_EQ(w.conversation_status(), "The attachment read index is invalid.");
  EXPECT_FALSE(fs::exists(target));
  // Undecodable data: the same.
  scripted->pieces = {piece("one ", false), json{{"data_b64", "!!"}, {"eof", true}}};
  dialog->answer(target);
  w.save_attachment(1, attachment_id);
  EXPECT_EQ(w.conversation_status(), "The verified file could not be decoded.");
  EXPECT_FALSE(fs::exists(target));
  // A file swapped in under the name meanwhile is not the one created: it survives.
  scripted->pieces = {piece("one ", false)};
  scripted->on_read = [&](std::uint64_t index) {
    // Index 0 is answered normally. The swap waits for index 1, past the end of the script, so it
    // happens just before the read error that starts the cleanup.
    if (index != 1) return;
    write_content(files_dir / "other.txt", brisel::ByteView(reinterpret_cast<const std::uint8_t*>("keep"), 4));
    // The rename replaces the name in one step, so `target` now leads to a different file from the
    // one the save created. A cleanup that went by name alone would delete it.
    fs::rename(files_dir / "other.txt", target);
  };
  // The target can be chosen again only because the two failed saves above removed it; an existing
  // destination is refused.
  dialog->answer(target);
  w.save_attachment(1, attachment_id);
  EXPECT_EQ(w.conversation_status(), "The attachment read index is invalid.");
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(file_content(target), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  // The whole file when the last piece says so.
  scripted->on_read = nullptr;
  scripted->pieces = {piece("one ", false), piece("two", true)};
  // A new name is needed because `target` now holds the swapped-in file.
  const fs::path fresh = files_dir / "fresh.txt";
  dialog->answer(fresh);
  w.save_attachment(1, attachment_id);
  EXPECT_EQ(w.conversation_status(), desktop::text::kSaved);
  EXPECT_EQ(file_content(fresh), (std::vector<std::uint8_t>{'o', 'n', 'e', ' ', 't', 'w', 'o'}));
}

}  // namespace
}  // namespace zantle::conversation_testing

namespace zantle::conversation_testing {
namespace {

class RichHandlerInstall : public PreviewAndSave {};

TEST_F(RichHandlerInstall, ShowsTheStoredPrivacyChoicesAndInstallsTheFileCallbacks) {
  // Stored before the installation, which is when the choices are read into the window. The
  // retention is kept in seconds and shown in days: 604,800 / 86,400 = 7.
  ASSERT_TRUE(save_privacy_settings(b.book, b.store, Privacy{true, true, 604800}));
  // The fixture's own window had its handlers installed before these settings were saved, so a new
  // one is used.
  window::RecordingWindow fresh;
  desktop::DesktopContext context;
  context.cells = cells;
  context.attachments = scripted;
  desktop::install_rich_handlers(fresh, context);
  EXPECT_TRUE(fresh.read_receipts_enabled());
  EXPECT_TRUE(fresh.typing_indicators_enabled());
  EXPECT_EQ(fresh.retention_days(), 7);
  // With the store closed the installation shows nothing and still installs.
  store_open = false;
  window::RecordingWindow closed;
  desktop::install_rich_handlers(closed, context);
  EXPECT_EQ(closed.retention_days(), 0);
  // The callback answers with the storage message, which shows that it was installed although the
  // privacy choices could not be read.
  closed.preview_attachment(1, attachment_id);
  EXPECT_EQ(closed.conversation_status(), "Protected storage is unavailable.");
}

}  // namespace
}  // namespace zantle::conversation_testing
