/*
 * Carries out the conversation window's file actions: staging a chosen file, sending it, removing
 * it, exporting an attachment and previewing an image. Staging uploads the file in pieces, then
 * saves a draft record for the contact that holds the upload token and, once a send starts, the
 * message ID. Sending works from that draft and deletes it after the message is queued; removal
 * cancels the upload first. Handlers borrow the book and store from the context's cells, and the
 * export returns them between pieces. Outcomes are shown as status text, and install_rich_handlers
 * connects the handlers to the window.
 */
#include "src/conversations/desktop/file_handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/utf8.hpp"
#include "platform/src/image_decoder.hpp"
#include "src/attachments/attachment_services.hpp"
#include "src/conversations/groups/group_state.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/records/delivery.hpp"
#include "src/records/text_forms.hpp"
#include "src/rich/rich_records.hpp"
#include "src/secure_store/file_dialogs.hpp"

namespace zantle::desktop {

using brisel::Err;
using nlohmann::json;

namespace {

// The binding used when the context names none: the device's protected attachment store.
AttachmentServices& attachment_calls(const DesktopContext& context) {
  // One instance serves the whole process and is built at the first call, so the returned
  // reference stays valid after the function returns.
  static attachments::StoredAttachmentServices stored;
  return context.attachments ? *context.attachments : stored;
}

// The pointer leads into the book's own list, so it may be used only while the book is borrowed
// and its contacts are unchanged.
const SavedContact* contact_by_id(const AddressBook& book, std::int32_t id) {
  if (id < 1) return nullptr;  // ids from the window below 1 never name a saved contact
  for (const auto& c : book.contacts) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

std::string new_uuid(const std::function<std::string()>& new_id) { return new_id ? new_id() : random_uuid_text(); }

// One broker request; its answer parsed (a copy the caller wipes where it holds file bytes).
EventResult<json> broker(AttachmentServices& calls, const AddressBook& book, secure_store::SecureStore& store,
                         const json& request) {
  auto answer = calls.run_attachment_operation(book, store, request);
  if (!answer) return Err(answer.error());
  // Parsing is told not to throw, so malformed text comes back as a discarded value; that and an
  // answer that is no object give the same error.
  json parsed = json::parse(answer->view(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Err(std::string("The attachment operation is unavailable."));
  return parsed;
}

// Overwrites the text in place through a reference, so only this copy is reached. A missing or
// non-text member is passed over.
void wipe_json_text(json& value, const char* member) {
  if (value.is_object() && value.contains(member) && value[member].is_string()) {
    auto& s = value[member].get_ref<std::string&>();
    brisel::secure_wipe(s.data(), s.size());
  }
}

// A file read whole into a buffer that wipes itself, refusing one above the limit; the buffer is
// one byte longer than the limit, so the file is held once.
struct ReadFile {
  brisel::SecretBytes buffer;
  // The number of bytes read. The buffer is longer, and what lies past this count is not file
  // content.
  std::size_t size = 0;
  brisel::ByteView view() const { return buffer.view().first(size); }
};

// Size check and reading use the same descriptor, so both concern the same file even if the path
// is renamed meanwhile. An empty file is refused as well.
EventResult<ReadFile> read_chosen_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::string("Could not open the selected file."));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(std::string("Could not inspect the selected file."));
  // Refuses early, before the large buffer is allocated. Only a regular file's size is relied on
  // here; anything else is limited by the read loop.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return Err(std::string("Choose a file up to 8 MiB."));
  }
  brisel::SecretBytes buffer(kMaxFileBytes + 1);
  std::size_t filled = 0;
  // A file of exactly kMaxFileBytes ends with one byte free and is accepted. One more byte fills
  // the buffer and is refused below, even when the file grew after the size check.
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(std::string("Could not read the selected file."));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled == 0 || filled > kMaxFileBytes) return Err(std::string("Choose a nonempty file up to 8 MiB."));
  return ReadFile{std::move(buffer), filled};
}

// The export file: created only when the name is free, never through a link, readable by the user
// only; a failed export removes it only while the name still names the file it created.
class ExportFile {
 public:
  static EventResult<ExportFile> create(const std::filesystem::path& path) {
    // O_CREAT with O_EXCL tests the name and creates the file in one step, so another program
    // cannot take the name in between. The mode is given at creation, so the file is at no time
    // open to other users.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == ELOOP) {
        return Err(std::string("Choose a new destination file; existing files are preserved."));
      }
      return Err(std::string("Could not export the file."));
    }
    return ExportFile(path, fd);
  }
  // The source is left with -1, so its destructor does nothing; otherwise moving the result out of
  // create would remove the new file.
  ExportFile(ExportFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  ExportFile& operator=(ExportFile&&) = delete;
  // A descriptor still held means that the export did not get through finish, so the partial file
  // goes.
  ~ExportFile() {
    if (fd_ >= 0) remove_partial();
  }
  // A write may take fewer bytes than asked, so the loop continues from what is done. A result of
  // zero counts as failure, which keeps the loop from spinning.
  bool write(brisel::ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The sync comes first, while the object still owns the descriptor: if it fails, the destructor
  // removes the file. Ownership is given up before the close so that the descriptor is not closed
  // twice.
  bool finish() {
    if (::fsync(fd_) != 0) return false;
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }

 private:
  ExportFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Compares device and inode of the open file with those found under the name. lstat looks at a
  // link itself rather than its target, so a link or another file put there since is left alone.
  void remove_partial() {
    struct stat opened {}, named {};
    const bool same = ::fstat(fd_, &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
                      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    if (same) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }
  std::filesystem::path path_;
  int fd_ = -1;
};

// Rebuilds the rows of the contact the window shows now, which need not be the one acted on. If
// that ID names no saved contact, a null pointer is passed.
void refresh_open_conversation_rows(window::MainWindowPort& window, const AddressBook& book,
                                    secure_store::SecureStore* store) {
  build_message_rows(window, book, store, contact_by_id(book, window.current_contact_id()), file_draft_row_sources());
}

}  // namespace

// ---- file drafts ----

std::string attachment_media_type(std::string_view file_name) {
  // Only the part after the last dot counts: "trip.old.JPG" gives "JPG", lowered to "jpg" and
  // matched as image/jpeg. A name ending in a dot has an empty extension, which matches no entry.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(file_name.substr(dot + 1));
  if (!brisel::is_valid_utf8(ext)) return "application/octet-stream";
  // Lowers ASCII letters only, without the locale, so the bytes of longer UTF-8 characters stay as
  // they are.
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},  {"mp4", "video/mp4"},
      {"m4a", "audio/mp4"},  {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},  {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"}};
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

// Keeps three outcomes apart: an error for a failed read or a malformed record, an empty optional
// for no draft, and the draft itself.
EventResult<std::optional<FileDraft>> load_file_draft(const AddressBook& book, secure_store::SecureStore& store,
                                                      std::int32_t contact_id) {
  auto bytes = secure_store::read_extension_record(store, kFileDraftsScope, contact_record_key(book, contact_id));
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return std::optional<FileDraft>{};
  auto draft = records::decode_record_json<FileDraft>((*bytes)->view());
  if (!draft) return Err(std::string(delivery_text::kFileDraftMalformed));
  return std::optional<FileDraft>(std::move(*draft));
}

// The key depends only on the book and the contact, so a contact has one place for a draft and
// each save goes there.
EventResult<void> save_file_draft(const AddressBook& book, secure_store::SecureStore& store, std::int32_t contact_id,
                                  const FileDraft& draft) {
  auto encoded = records::encode_record_compact(draft);
  if (!encoded) return Err(std::string(delivery_text::kFileDraftEncode));
  std::vector<secure_store::ExtensionWrite> writes;
  writes.push_back({contact_record_key(book, contact_id), brisel::SecretBytes(encoded->bytes())});
  const secure_store::ExtensionUpdate update{std::string(kFileDraftsScope), std::move(writes), {}};
  if (auto r = secure_store::commit_extension_updates(store, std::span(&update, 1)); !r) return Err(r.error());
  return {};
}

EventResult<std::optional<std::string>> staged_file_name(const AddressBook& book, secure_store::SecureStore& store,
                                                         std::int32_t contact_id) {
  auto draft = load_file_draft(book, store, contact_id);
  if (!draft) return Err(draft.error());
  if (!*draft) return std::optional<std::string>{};
  return std::optional<std::string>(std::move((*draft)->name));
}

// Sets only the draft-name loader, which turns "no draft" into an empty name; the other sources
// keep their defaults.
MessageRowSources file_draft_row_sources() {
  MessageRowSources sources;
  sources.load_file_draft = [](const AddressBook& book, secure_store::SecureStore& store,
                               std::int32_t contact_id) -> EventResult<std::string> {
    auto name = staged_file_name(book, store, contact_id);
    if (!name) return Err(name.error());
    return name->value_or(std::string());
  };
  return sources;
}

// The order lets an interrupted send be taken up again: the message ID is saved in the draft, the
// intent is queued, and only then is the draft deleted. A retry finds the ID and first asks
// whether the upload was already accepted under it.
EventResult<FileDraftSend> send_file_draft(const AddressBook& book, const SavedContact& contact,
                                           secure_store::SecureStore& store, std::string_view caption,
                                           AttachmentServices& attachments,
                                           const std::function<std::string()>& new_id) {
  auto loaded = load_file_draft(book, store, contact.id);
  if (!loaded) return Err(loaded.error());
  if (!*loaded) return FileDraftSend::NothingStaged;
  FileDraft draft = std::move(**loaded);
  if (auto c = check_file_caption(caption); !c) return Err(std::move(c.error()));
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  // The caption may change only while no intent is saved under the pending ID; a failed read
  // refuses the change too. If a first try saved caption "a" and stopped before queuing, a retry
  // with "b" drops the old ID and caption and gets a new ID below.
  if (draft.caption && *draft.caption != caption) {
    if (draft.pending_id) {
      auto intent = read_rich_record<rich::Intent>(store, scope, rich::intent_record_id(*draft.pending_id));
      if (!intent || *intent) {
        return Err(
            std::string("The saved send is awaiting confirmation. Retry its original caption before changing it."));
      }
      draft.pending_id.reset();
    }
    draft.caption.reset();
  }
  // An ID left by an earlier try with the same caption is kept, so the retry concerns the same
  // message.
  if (!draft.pending_id) draft.pending_id = new_uuid(new_id);
  draft.caption = std::string(caption);
  if (auto saved = save_file_draft(book, store, contact.id, draft); !saved) return Err(saved.error());
  // From here the draft names the message ID of this send, so a retry after a crash reuses it.
  auto accepted = attachments.accepted_upload_message_id(book, store, draft.id, contact.id);
  if (!accepted) return Err(accepted.error());
  // The last step of both successful paths. If the deletion fails, an error is returned although
  // the message is queued; the draft still holds its ID, so a retry can end at the accepted check.
  auto forget = [&]() -> EventResult<FileDraftSend> {
    auto removed = groups::delete_extension_record(store, kFileDraftsScope, contact_record_key(book, contact.id));
    if (!removed) return Err(removed.error());
    return FileDraftSend::Sent;
  };
  // Acceptance under this same ID means that an earlier call queued the message, so only the draft
  // is left to clear.
  if (*accepted && **accepted == *draft.pending_id) return forget();
  auto context = messaging_context_for_contact(book, contact);
  if (!context) return Err(context.error());
  auto descriptor = attachments.load_attachment_descriptor(store, *context, draft.id);
  if (!descriptor) return Err(descriptor.error());
  // Nothing is written here: the same acceptance is committed with the queued intent.
  auto binding = attachments.accept_attachment_draft(book, store, draft.id, contact.id, *draft.pending_id);
  if (!binding) {
    // The descriptor carries the file's key, so the two exits before it is handed to the event
    // overwrite that key.
    brisel::secure_wipe(descriptor->file_key.data(), descriptor->file_key.size());
    return Err(binding.error());
  }
  if (!*binding) {
    brisel::secure_wipe(descriptor->file_key.data(), descriptor->file_key.size());
    return Err(std::string("This file draft no longer belongs to a staged upload."));
  }
  auto queued = queue_rich_intent(book, contact, store, *draft.pending_id,
                                  RichEvent{RichEvent::Attachment{std::move(*descriptor), std::string(caption)}},
                                  nullptr, &attachments);
  // On failure the draft stays with its ID and caption, ready for a retry.
  if (!queued) return Err(queued.error());
  return forget();
}

// ---- handlers ----

void attach_file(window::MainWindowPort& window, DesktopContext& context, std::int32_t contact_id) {
  if (context.protected_update_running && context.protected_update_running()) {
    window.set_conversation_status("Wait for the protected account update to finish.");
    return;
  }
  if (!context.file_dialog) return;  // no dialog: nothing can be chosen
  auto path = pick_private_attachment(*context.file_dialog);
  if (!path) return;
  // The file is read and its name checked before the cells are borrowed, so neither the dialog nor
  // a slow disk holds the store.
  auto file = read_chosen_file(*path);
  if (!file) {
    window.set_conversation_status(file.error());
    return;
  }
  const std::string name = path->filename().string();
  if (name.empty() || !brisel::is_valid_utf8(name)) {
    window.set_conversation_status("The file name is unsupported.");
    return;
  }
  const std::string mime = attachment_media_type(name);
  // Carries the outcome out of the block, so the status is set after the borrow has ended.
  std::string message;
  {
    CellBorrow borrow(*context.cells, true);
    if (!borrow.store()) {
      window.set_conversation_status(std::string(text::kStorageUnavailable));
      return;
    }
    secure_store::SecureStore& store = *borrow.store();
    const AddressBook& book = borrow.book();
    // Gathers the staging steps so that their failures end in one place as status text. The draft
    // is saved last, once the finish answer has named the attachment.
    auto run = [&]() -> EventResult<void> {
      auto existing = load_file_draft(book, store, contact_id);
      if (!existing) return Err(existing.error());
      // Going on would replace the saved draft and with it the token that remove_attachment needs
      // to cancel the earlier upload.
      if (*existing) return Err(std::string("Send or remove the current file before choosing another."));
      AttachmentServices& calls = attachment_calls(context);
      // The token is chosen on this side: it goes out as transfer_id at the start, as token in the
      // later requests, and into the draft for a later cancel.
      const std::string token = new_uuid(context.new_operation_id);
      auto begun = broker(calls, book, store,
                          {{"op", "attachment_begin"}, {"contact_id", contact_id}, {"transfer_id", token},
                           {"name", name}, {"mime", mime}, {"size", file->size}});
      if (!begun) return Err(begun.error());
      const brisel::ByteView all = file->view();
      // Pieces are numbered from 0 and have equal length except the last, which takes the rest.
      // With a piece size of 4, a file of 10 bytes would go as 4, 4 and 2 bytes under indexes 0, 1
      // and 2.
      for (std::size_t at = 0, index = 0; at < all.size(); at += kUploadPieceBytes, ++index) {
        std::string piece = brisel::encode_base64url(all.subspan(at, std::min(kUploadPieceBytes, all.size() - at)));
        json request{{"op", "attachment_upload"}, {"token", token}, {"index", index}, {"data_b64", std::move(piece)}};
        auto uploaded = broker(calls, book, store, request);
        // The request holds file content, so it is wiped before the result is tested; a failed
        // upload is covered that way too.
        wipe_json_text(request, "data_b64");
        if (!uploaded) return Err(uploaded.error());
      }
      auto finished = broker(calls, book, store, {{"op", "attachment_finish"}, {"token", token}});
      if (!finished) return Err(finished.error());
      // The shape is checked step by step before the ID is read, because the JSON library throws
      // when a value that is not text is taken as a string.
      const json* attachment = finished->contains("attachment") ? &(*finished)["attachment"] : nullptr;
      if (!attachment || !attachment->is_object() || !attachment->contains("id") || !(*attachment)["id"].is_string()) {
        return Err(std::string("The file could not be staged."));
      }
      return save_file_draft(book, store, contact_id,
                             FileDraft{(*attachment)["id"].get<std::string>(), token, name, std::nullopt,
                                       std::nullopt});
    };
    if (auto r = run(); !r) {
      message = r.error();
    } else {
      refresh_open_conversation_rows(window, book, &store);
      message = std::string(text::kFileReady);
    }
  }
  window.set_conversation_status(std::move(message));
}

void remove_attachment(window::MainWindowPort& window, DesktopContext& context, std::int32_t contact_id) {
  if (context.protected_update_running && context.protected_update_running()) {
    window.set_conversation_status(std::string(text::kWaitUpdate));
    return;
  }
  CellBorrow borrow(*context.cells, true);
  if (!borrow.store()) {
    window.set_conversation_status(std::string(text::kStorageUnavailable));
    return;
  }
  secure_store::SecureStore& store = *borrow.store();
  const AddressBook& book = borrow.book();
  auto draft = load_file_draft(book, store, contact_id);
  if (!draft) {
    window.set_conversation_status(draft.error());
    return;
  }
  // The cancel comes before the deletion because the draft holds the token: if the cancel fails,
  // the draft stays and the removal can be tried again. Without a draft only the rows are rebuilt.
  if (*draft) {
    auto canceled =
        broker(attachment_calls(context), book, store, {{"op", "attachment_cancel"}, {"token", (*draft)->token}});
    if (!canceled) {
      window.set_conversation_status(canceled.error());
      return;
    }
    if (auto removed = groups::delete_extension_record(store, kFileDraftsScope, contact_record_key(book, contact_id));
        !removed) {
      window.set_conversation_status(removed.error());
      return;
    }
  }
  refresh_open_conversation_rows(window, book, &store);
}

// Matters when the whole answer was parsed and the data sits in the fields; in the in-place form
// that member is an empty text.
BrokerReadAnswer::~BrokerReadAnswer() { wipe_json_text(fields, "data_b64"); }

// The result points into this object, so it may be used only while the answer exists and is not
// reassigned. An empty text is a valid result, unlike nullopt, which means there is no data text.
std::optional<std::string_view> BrokerReadAnswer::data() const {
  if (data_in_place) return text.view().substr(data_in_place->first, data_in_place->second);
  const auto it = fields.find("data_b64");
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

EventResult<BrokerReadAnswer> read_broker_answer(brisel::SecretString answer_text) {
  // The JSON reader keeps copies of each text it reads in buffers of its own, freed unwiped.
  BrokerReadAnswer out;
  out.text = std::move(answer_text);
  const std::string_view text = out.text.view();
  constexpr std::string_view kData = "\"data_b64\":\"";
  if (text.starts_with("{") && text.substr(1).starts_with(kData)) {
    // For {"data_b64":"QUJD","eof":true} the data begins at 13 and its closing quote is at 17. The
    // text left to parse is {"data_b64":"","eof":true}, and the place kept is offset 13, length 4.
    const std::size_t begin = 1 + kData.size();
    const std::size_t end = text.find('"', begin);
    const auto value = end == std::string_view::npos ? std::string_view() : text.substr(begin, end - begin);
    // These characters need no JSON escape, so the raw text equals the parsed value. A backslash
    // fails the test, which sends an escaped quote to the full parse.
    const bool plain = end != std::string_view::npos && std::all_of(value.begin(), value.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (plain) {
      std::string rest;
      rest.reserve(begin + text.size() - end);
      rest.append(text.substr(0, begin)).append(text.substr(end));
      json fields = json::parse(rest, nullptr, false);
      // Confirms that the shortened text is still an object with an empty data member. If the key
      // appears again later with another value, the full parse below decides.
      if (fields.is_object() && fields.contains("data_b64") && fields["data_b64"] == "") {
        out.fields = std::move(fields);
        // Kept as offset and length rather than as a view, so it still fits the text after the
        // answer object is moved.
        out.data_in_place.emplace(begin, value.size());
        return out;
      }
    }
  }
  out.fields = json::parse(text, nullptr, false);
  if (out.fields.is_discarded() || !out.fields.is_object()) return Err(std::string("The attachment operation is unavailable."));
  return out;
}

// Piece 0 is read before the dialog opens, so an unavailable file is reported first and its name
// can be suggested. Once the file is created, a return before finish leaves it to the destructor
// of `file` to remove the partial export.
void save_attachment(window::MainWindowPort& window, DesktopContext& context, std::int32_t contact_id,
                     const std::string& attachment_id) {
  AttachmentServices& calls = attachment_calls(context);
  // Borrows the cells for a single read, so they are free again while a piece is decoded and
  // written.
  auto read = [&](std::uint64_t index) -> EventResult<BrokerReadAnswer> {
    CellBorrow borrow(*context.cells, true);
    if (!borrow.store()) return Err(std::string(text::kStorageUnavailable));
    auto answer = calls.run_attachment_operation(
        borrow.book(), *borrow.store(),
        {{"op", "attachment_read"}, {"attachment_id", attachment_id}, {"contact_id", contact_id}, {"index", index}});
    if (!answer) return Err(answer.error());
    return read_broker_answer(std::move(*answer));
  };
  auto answer = read(0);
  if (!answer) {
    window.set_conversation_status(answer.error());
    return;
  }
  const json& first = answer->fields;
  const std::string suggested =
      first.contains("name") && first["name"].is_string() ? first["name"].get<std::string>() : "attachment";
  // Both borrows are released while the dialog is open: a timer may run meanwhile.
  if (!context.file_dialog) return;
  auto path = secure_store::attachment_save_dialog(*context.file_dialog, suggested);
  if (!path) return;
  auto file = ExportFile::create(*path);
  if (!file) {
    window.set_conversation_status(file.error());
    return;
  }
  // Piece 0 is already in hand, so each round writes first and reads afterwards. A file of three
  // pieces goes write 0, read 1, write 1, read 2, write 2, and then ends at eof.
  for (std::uint64_t index = 0;;) {
    const json& piece = answer->fields;
    const auto data = answer->data();
    if (!data) {
      window.set_conversation_status("The verified file is unavailable.");
      return;  // the partial file goes with `file`
    }
    auto decoded = brisel::decode_base64url(*data);
    if (!decoded) {
      window.set_conversation_status("The verified file could not be decoded.");
      return;
    }
    const bool written = file->write(*decoded);
    // Wiped before the result of the write is tested, so the failure path leaves no decoded
    // content behind in this buffer either.
    brisel::secure_wipe(decoded->data(), decoded->size());
    if (!written) {
      window.set_conversation_status("Could not export the file.");
      return;
    }
    // Tested after the write, because the last answer carries data too. A missing or non-boolean
    // eof counts as more to come.
    if (piece.contains("eof") && piece["eof"].is_boolean() && piece["eof"].get<bool>()) {
      if (!file->finish()) {
        window.set_conversation_status("Could not finish exporting the file.");
        return;
      }
      window.set_conversation_status(std::string(text::kSaved));
      return;
    }
    auto next = read(++index);
    if (!next) {
      window.set_conversation_status(next.error());
      return;
    }
    *answer = std::move(*next);
  }
}

// Reading, decoding and scaling happen inside the borrow; the window gets the picture after it has
// ended. By then either `shown` holds an image or `message` says why there is none.
void preview_attachment(window::MainWindowPort& window, DesktopContext& context, std::int32_t contact_id,
                        const std::string& attachment_id) {
  std::optional<window::WindowImage> shown;
  std::string message;
  {
    CellBorrow borrow(*context.cells, false);
    if (!borrow.store()) {
      window.set_conversation_status(std::string(text::kStorageUnavailable));
      return;
    }
    const SavedContact* contact = contact_by_id(borrow.book(), contact_id);
    if (!contact) {
      window.set_conversation_status("The contact is unavailable.");
      return;
    }
    auto pair = messaging_context_for_contact(borrow.book(), *contact);
    if (!pair) {
      window.set_conversation_status(pair.error());
      return;
    }
    auto plain = attachment_calls(context).read_verified_attachment(*borrow.store(), *pair, attachment_id);
    if (!plain) {
      window.set_conversation_status(plain.error());
      return;
    }
    // `plain` wipes itself when it goes; the decoded pixels are wiped here.
    auto decoded = platform::decode_image(plain->view());
    if (!decoded) {
      // Only an unknown format has a text of its own; the other decoding errors share the image
      // limit text.
      message = std::string(decoded.error() == platform::ImageError::UnknownFormat ? text::kNoFormat : text::kImageLimit);
    } else {
      const auto [w, h] = platform::fit_within(decoded->width, decoded->height, kPreviewWidth, kPreviewHeight);
      auto scaled = platform::resample(*decoded, w, h);
      // Only the scaled copy goes on to the window, so the full-size pixels are overwritten as
      // soon as it exists.
      brisel::secure_wipe(decoded->pixels.data(), decoded->pixels.size());
      shown = window::WindowImage::rgba8(scaled.width, scaled.height, std::move(scaled.pixels));
      if (!shown) message = std::string(text::kImageLimit);
    }
  }
  if (!shown) {
    window.set_conversation_status(std::move(message));
    return;
  }
  // The image is set before the preview opens, so it does not open on an earlier picture.
  window.set_preview_image(std::move(*shown));
  window.set_preview_open(true);
}

// Shows the saved privacy settings in the window, then registers the callbacks. If the store or
// the settings cannot be read, the window's values are left alone and the handlers are installed
// all the same.
void install_rich_handlers(window::MainWindowPort& window, DesktopContext context) {
  {
    CellBorrow borrow(*context.cells, false);
    if (borrow.store()) {
      if (auto privacy = load_privacy_settings(borrow.book(), *borrow.store())) {
        window.set_read_receipts_enabled(privacy->read_receipts);
        window.set_typing_indicators_enabled(privacy->typing_indicators);
        window.set_retention_days(
            static_cast<std::int32_t>(privacy->retention_seconds.value_or(0) / 86400));
      }
    }
  }
  // The callbacks share ownership of one context, which lives as long as one of them does. The
  // window is captured as a plain pointer, so it must still exist whenever a callback runs.
  auto shared = std::make_shared<DesktopContext>(std::move(context));
  window::MainWindowPort* w = &window;
  window.on_preview_attachment(
      [w, shared](std::int32_t contact, std::string id) { preview_attachment(*w, *shared, contact, id); });
  window.on_set_media_retention([w, shared](std::int32_t days) { set_media_retention(*w, *shared, days); });
  window.on_send_typing_indicator(
      [w, shared](std::int32_t contact, std::string text) { send_typing_indicator(*w, *shared, contact, text); });
  window.on_attach_file([w, shared](std::int32_t contact) { attach_file(*w, *shared, contact); });
  window.on_remove_attachment([w, shared](std::int32_t contact) { remove_attachment(*w, *shared, contact); });
  window.on_message_action([w, shared](std::string word, std::string target, std::int32_t contact, std::string text) {
    message_action(*w, *shared, word, target, contact, text);
  });
  window.on_set_privacy_indicators(
      [w, shared](bool read, bool typing) { set_privacy_indicators(*w, *shared, read, typing); });
  window.on_save_attachment(
      [w, shared](std::int32_t contact, std::string id) { save_attachment(*w, *shared, contact, id); });
}

}  // namespace zantle::desktop
