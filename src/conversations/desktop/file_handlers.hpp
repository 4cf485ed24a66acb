#pragma once
// The conversation composer's file and the received files of the message list: a chosen file is
// staged with the in-process attachment broker and remembered as the contact's private file draft;
// Send turns the draft into an attachment event under a message ID saved before the send, so an
// interrupted send is retried under the same ID; received files that passed verification are saved
// to a new file or previewed as an image. Everything runs on the UI thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brisel-tools/src/secret.hpp"
#include "src/conversations/conversation_deletion.hpp"
#include "src/conversations/desktop/group_handlers.hpp"
#include "src/records/delivery.hpp"
#include "src/startup/message_rows.hpp"

namespace zantle::desktop {

inline constexpr std::uint64_t kMaxFileBytes = 8388608;
inline constexpr std::size_t kUploadPieceBytes = 49152;
inline constexpr std::uint32_t kPreviewWidth = 1600;
inline constexpr std::uint32_t kPreviewHeight = 1200;

namespace text {
inline constexpr std::string_view kNoFormat =
    "This file has no supported image format. Use Save file to open it elsewhere.";
inline constexpr std::string_view kImageLimit =
    "This file cannot be previewed within the image limit. Use Save file to open it elsewhere.";
inline constexpr std::string_view kFileReady = "File ready. Add a caption and choose Send.";
inline constexpr std::string_view kSaved =
    "Verified file saved to your selected location. Exported copies are outside Zantle retention.";
}  // namespace text

// The media type a file name's extension selects ("application/octet-stream" for any other).
std::string attachment_media_type(std::string_view file_name);

// The file staged in one conversation's composer: the contact's `FileDraft` in "m7-windows-drafts-v1",
// record `contact_record_key`. A draft the store cannot read is kept and refused with its sentence.
EventResult<std::optional<FileDraft>> load_file_draft(const AddressBook& book, secure_store::SecureStore& store,
                                                      std::int32_t contact_id);
EventResult<void> save_file_draft(const AddressBook& book, secure_store::SecureStore& store, std::int32_t contact_id,
                                  const FileDraft& draft);
EventResult<std::optional<std::string>> staged_file_name(const AddressBook& book, secure_store::SecureStore& store,
                                                         std::int32_t contact_id);
// The message list's sources with the staged file's label.
MessageRowSources file_draft_row_sources();

enum class FileDraftSend : std::uint8_t { NothingStaged, Sent };
// Called by the composer's send before it queues any text: sends the contact's staged file with the
// caption as an attachment event, or reports that nothing is staged. `new_id` draws the message ID
// of a first attempt (empty: a random version-4 UUID).
EventResult<FileDraftSend> send_file_draft(const AddressBook& book, const SavedContact& contact,
                                           secure_store::SecureStore& store, std::string_view caption,
                                           AttachmentServices& attachments,
                                           const std::function<std::string()>& new_id = {});

// ---- handlers ----
void attach_file(window::MainWindowPort& window, DesktopContext& context, std::int32_t contact_id);
void remove_attachment(window::MainWindowPort& window, DesktopContext& context, std::int32_t contact_id);
// A broker answer read without a copy of its file text: the broker writes "data_b64" (base64url,
// nothing to escape) first, so its text is taken in place from the answer and the other members
// are read with an empty text there. Any other shape is read whole.
struct BrokerReadAnswer {
  brisel::SecretString text;
  nlohmann::json fields;
  std::optional<std::pair<std::size_t, std::size_t>> data_in_place;  // offset and length in `text`
  BrokerReadAnswer() = default;
  BrokerReadAnswer(BrokerReadAnswer&&) = default;
  BrokerReadAnswer& operator=(BrokerReadAnswer&&) = default;
  ~BrokerReadAnswer();
  // The file text, or nothing when "data_b64" is not a text.
  std::optional<std::string_view> data() const;
};
EventResult<BrokerReadAnswer> read_broker_answer(brisel::SecretString text);

void save_attachment(window::MainWindowPort& window, DesktopContext& context, std::int32_t contact_id,
                     const std::string& attachment_id);
void preview_attachment(window::MainWindowPort& window, DesktopContext& context, std::int32_t contact_id,
                        const std::string& attachment_id);

// Shows the stored privacy choices, then installs preview_attachment, set_media_retention,
// send_typing_indicator, attach_file, remove_attachment, message_action, set_privacy_indicators and
// save_attachment. Called once, before install_group_handlers (which then leaves those alone).
void install_rich_handlers(window::MainWindowPort& window, DesktopContext context);

}  // namespace zantle::desktop
