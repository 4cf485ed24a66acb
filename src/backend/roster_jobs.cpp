/*
 * Reads and writes an identity's signed device roster in subkey 0 of a DHT record whose key is
 * derived from the identity's public key, a one-subkey schema and a 32-byte reader key. Both
 * coroutines check their inputs before a record is opened, then pass the record's lock to an
 * OpenRecordGuard, which closes the record. The lookup opens without a writer and answers with
 * re-encoded JSON. The publication reads the stored value first and writes when there is none, or
 * when it is an older roster signed by the same identity. Failures come back as sentences, and
 * where both the work and the close fail, some of them name both causes.
 */
#include "src/backend/roster_jobs.hpp"

#include <fmt/format.h>

#include "brisel-core/src/brisel_api/routing_context.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/records/record_json.hpp"

namespace zantle {
namespace {

using brisel::Err;
using Text = brisel::Result<std::string, std::string>;

// One owner subkey, a count the constructor always accepts.
brisel::DHTSchema roster_schema() { return brisel::new_dht_schema_dflt(1).value(); }

// The 32 bytes of a roster record key text, or the message of the step that failed.
brisel::Result<brisel::SecretBytes, std::string> roster_key_bytes(std::string_view text, std::string_view malformed) {
  // The caller's text covers a key that does not decode; a key that decodes to another length gets
  // the fixed message below.
  auto decoded = brisel::decode_base64url(text);
  if (!decoded) return Err(std::string(malformed));
  brisel::SecretBytes key(brisel::ByteView(decoded->data(), decoded->size()));
  // The plain decoded buffer is wiped before the length check, so that a key of the wrong length
  // does not stay in memory either.
  brisel::secure_wipe(decoded->data(), decoded->size());
  if (key.size() != 32) return Err(std::string("The protected roster record key has an invalid length."));
  return key;
}

// The kind is fixed to BRS0, which is why both coroutines refuse an identity key of another kind
// before they derive a record key.
brisel::SharedSecret encryption_key_of(const brisel::SecretBytes& key) {
  return brisel::SharedSecret{brisel::CRYPTO_KIND_BRS0, brisel::BareSharedSecret(key.view())};
}

// Gives the writer in the typed text form that identity ids use, so that the two can be compared
// as strings.
std::string writer_text(const brisel::ValueData& value) { return brisel::typed_key_display(value.writer); }

}  // namespace

// The id and key text are taken by value because the coroutine outlives the call expression; it
// also gives the function its own copy of the key to wipe.
boost::asio::awaitable<Text> lookup_roster_record(mailbox::JobContext context, std::string identity_id,
                                                  std::string roster_record_key, bool require_fresh) {
  auto key = roster_key_bytes(roster_record_key, "The protected roster record key is missing or malformed.");
  // Wiped before the result is looked at and before the first suspension, so the text is gone on
  // the error path too.
  brisel::secure_wipe(roster_record_key.data(), roster_record_key.size());
  if (!key) co_return Err(key.error());
  // The identity id is itself the text of the root public key, so the record's owner comes
  // straight from it and no separate key has to be passed in.
  auto parsed = brisel::typed_key_from_text(identity_id);
  if (!parsed) co_return Err(std::string("The Zantle identity public key is malformed."));
  if (parsed->first != brisel::CRYPTO_KIND_BRS0)
    co_return Err(std::string("The roster DHT record uses an unsupported crypto kind."));
  const brisel::PublicKey owner{parsed->first, brisel::BarePublicKey(brisel::ByteView(parsed->second))};
  // The derivation must use the same schema, owner and reader key as the publication; a change to
  // roster_schema would lead both sides to a different record.
  auto record_key = co_await context.api.get_dht_record_key(roster_schema(), owner, encryption_key_of(*key));
  if (!record_key) co_return Err(fmt::format("Could not derive the roster DHT key: {}", record_key.error().to_string()));
  auto routing = context.api.routing_context();
  if (!routing) co_return Err(fmt::format("Could not access the Brisel routing context: {}", routing.error().to_string()));

  // The lock is taken before the open and moved into the guard after it. If the open fails there
  // is no guard, and nothing needs closing.
  auto lock = co_await mailbox::lock_record(context, *record_key);
  auto opened = co_await routing->open_dht_record(*record_key, std::nullopt);
  if (!opened)
    co_return Err(fmt::format("Could not open the identity roster from Brisel: {}", opened.error().to_string()));
  mailbox::OpenRecordGuard guard(context.executor, *routing, *record_key, std::move(lock), context.cleanup);
  // Subkey 0 is the sole subkey of this schema. The last argument asks for a refresh instead of
  // settling for a value already held locally.
  auto value = co_await routing->get_dht_value(*record_key, 0, true);
  // The record is closed before the value is judged, so the checks below can return without
  // leaving it open, and a failed read can also report a failed close.
  auto closed = co_await guard.close();

  if (!value) {
    if (!closed)
      co_return Err(fmt::format("Could not refresh the identity roster: {}; closing the DHT record also failed: {}",
                                value.error().to_string(), closed.error().to_string()));
    co_return Err(fmt::format("Could not refresh the identity roster: {}", value.error().to_string()));
  }
  // A failed close rejects the lookup even when a value was read.
  if (!closed) co_return Err(fmt::format("Could not close the roster DHT record: {}", closed.error().to_string()));
  if (!*value) co_return Err(std::string("Brisel has no published device roster for this identity."));
  // The writer is compared with the identity before the bytes are parsed, so data written under
  // another key does not reach the decoder.
  if (writer_text(**value) != identity_id)
    co_return Err(std::string("The roster DHT value was not written by the Zantle identity root key."));
  const auto& data = (*value)->data;
  auto roster = deserialize_signed_device_roster(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!roster) co_return Err(std::string("The Brisel roster data is malformed."));
  // Either check can refuse the roster; the flag decides whether age counts as well as validity.
  auto checked = require_fresh ? require_fresh_device_roster(identity_id, *roster)
                               : require_messaging_roster(identity_id, *roster);
  if (!checked) co_return Err(checked.error());
  // The answer is encoded from the parsed roster, not copied from the stored bytes, so the caller
  // gets the compact form whatever the layout in the DHT.
  auto encoded = records::encode_record_compact(*roster);
  if (!encoded) co_return Err(fmt::format("Could not encode the refreshed roster: {}", encoded.error()));
  co_return encoded->str();
}

// The job is held by reference across suspensions, so the caller must keep it alive until the
// coroutine ends. The key, identity, freshness and encoding checks come first, so that a bad
// request creates no record.
boost::asio::awaitable<Text> publish_roster_record(mailbox::JobContext context, const command::PublishRoster& job) {
  auto keypair = parse_keypair_text(job.root_keypair.view());
  if (!keypair) co_return Err(std::string("The saved Zantle identity key is invalid."));
  // A key of another kind is the wrong writer for this record, whatever identity it would name; it
  // is told apart before the derivation, which has a text of its own for such a kind.
  constexpr std::string_view kWrongWriter = "The root writer key does not match the Zantle identity.";
  if (keypair->kind != brisel::CRYPTO_KIND_BRS0) co_return Err(std::string(kWrongWriter));
  // The id is derived again from the key pair and compared with the requested one, which stops a
  // valid key of a different identity from writing here.
  auto derived = identity_id_from_keypair(job.root_keypair.view());
  if (!derived) co_return Err(derived.error());
  if (*derived != job.identity_id) co_return Err(std::string(kWrongWriter));
  if (auto fresh = require_fresh_device_roster(job.identity_id, job.roster); !fresh) co_return Err(fresh.error());
  auto encoded = records::encode_record_compact(job.roster);
  if (!encoded) co_return Err(fmt::format("Could not encode the signed device roster: {}", encoded.error()));
  const brisel::Bytes data = encoded->to_bytes();
  auto routing = context.api.routing_context();
  if (!routing) co_return Err(fmt::format("Could not access the Brisel routing context: {}", routing.error().to_string()));
  const brisel::PublicKey owner = brisel::keypair_public_key(*keypair);

  // Declared outside the branches because each fills it in its own way and the shared code below
  // needs it. Once past the branches it holds a guard, so the later guard->close() calls need no
  // test.
  std::optional<mailbox::OpenRecordGuard> guard;
  brisel::RecordKey record_key;
  // The reader key text this job answers with; its copies are wiped whatever path the job takes.
  brisel::SecretString result_text;
  bool created = false;
  // An empty reader key text means a first publication, where Brisel makes the encryption key.
  // Otherwise the saved key leads back to the existing record.
  if (job.roster_record_key.view().empty()) {
    auto made = co_await routing->create_dht_record(brisel::CRYPTO_KIND_BRS0, roster_schema(), *keypair);
    if (!made) co_return Err(fmt::format("Could not create the identity roster DHT record: {}", made.error().to_string()));
    record_key = made->key;
    // The record key is known only once the record exists, so here the lock follows the creation;
    // the other branch can lock before it opens.
    auto lock = co_await mailbox::lock_record(context, record_key);
    // The guard is set before the encryption key is tested, so that the error return below still
    // closes the record.
    guard.emplace(context.executor, *routing, record_key, std::move(lock), context.cleanup);
    if (!record_key.encryption_key)
      co_return Err(std::string("Brisel created a roster DHT record without an encryption key."));
    result_text = brisel::secret_bare_key_text(record_key.encryption_key->bytes);
    created = true;
  } else {
    auto key = roster_key_bytes(job.roster_record_key.view(), "The protected roster record key is malformed.");
    if (!key) co_return Err(key.error());
    auto derived_key = co_await context.api.get_dht_record_key(roster_schema(), owner, encryption_key_of(*key));
    if (!derived_key)
      co_return Err(fmt::format("Could not derive the roster DHT key: {}", derived_key.error().to_string()));
    record_key = *derived_key;
    auto lock = co_await mailbox::lock_record(context, record_key);
    auto opened = co_await routing->open_dht_record(record_key, *keypair);
    // Not finding the record is no failure: it is created again with the saved reader key, which
    // keeps the same record key. Other errors end the job.
    if (!opened) {
      if (opened.error().kind() != brisel::BriselAPIError::Kind::KeyNotFound)
        co_return Err(fmt::format("Could not open the identity roster DHT record: {}", opened.error().to_string()));
      auto made = co_await routing->create_dht_record_with_encryption_key(brisel::CRYPTO_KIND_BRS0, roster_schema(),
                                                                          *keypair, encryption_key_of(*key));
      if (!made) {
        const auto& e = made.error();
        // This one error is recognised by its exact message, and means the record exists after
        // all, so it is opened a second time. If the library's wording changed, the case would end
        // in the error below.
        if (e.kind() != brisel::BriselAPIError::Kind::Internal || e.message() != "record already exists")
          co_return Err(fmt::format("Could not create the identity roster DHT record with its saved reader key: {}",
                                    e.to_string()));
        opened = co_await routing->open_dht_record(record_key, *keypair);
        if (!opened)
          co_return Err(fmt::format("Could not reopen the identity roster DHT record: {}", opened.error().to_string()));
      } else {
        // The created record takes the place of the failed open, so the match check below works on
        // one variable for both routes.
        opened = std::move(made);
      }
    }
    guard.emplace(context.executor, *routing, record_key, std::move(lock), context.cleanup);
    result_text = job.roster_record_key.clone();
    // The opened record must be the one this owner, schema and reader key make.
    const auto& d = *opened;
    // The encryption key is tested for presence before it is read, so the order of these
    // conditions matters.
    const bool matches = d.owner == owner && d.schema == roster_schema() && d.key == record_key &&
                         d.key.kind == brisel::CRYPTO_KIND_BRS0 && d.key.encryption_key &&
                         brisel::secret_bare_key_text(d.key.encryption_key->bytes) == result_text;
    if (!matches) {
      (void)co_await guard->close();
      co_return Err(std::string("The opened roster record does not match its owner, schema or saved reader key."));
    }
  }
  (void)created;

  auto fail = [](std::string message) -> Text { return Err(std::move(message)); };
  // The stored value is read before the write, so that it can be validated and its revision
  // compared; an absent value goes straight to the write.
  auto existing = co_await routing->get_dht_value(record_key, 0, true);
  if (!existing) {
    auto closed = co_await guard->close();
    if (!closed)
      co_return fail(fmt::format("Could not refresh the current Brisel roster before publishing: {}; closing the DHT "
                                 "record also failed: {}",
                                 existing.error().to_string(), closed.error().to_string()));
    co_return fail(fmt::format("Could not refresh the current Brisel roster before publishing: {}",
                               existing.error().to_string()));
  }
  if (*existing) {
    const auto& value = **existing;
    if (writer_text(value) != job.identity_id) {
      (void)co_await guard->close();
      co_return fail("The existing roster DHT value was not written by this identity root.");
    }
    auto current = deserialize_signed_device_roster(
        std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()));
    if (!current) {
      (void)co_await guard->close();
      co_return fail("The current Brisel roster value is malformed; refusing to overwrite it.");
    }
    // An error here means the check could not be carried out, while a false result means the
    // signature is wrong. They get separate messages, and both block the write.
    auto verified = verify_signed_device_roster(job.identity_id, *current);
    if (!verified) {
      (void)co_await guard->close();
      co_return fail(fmt::format("Could not validate the current Brisel roster; refusing to overwrite it: {}",
                                 verified.error()));
    }
    if (!*verified) {
      (void)co_await guard->close();
      co_return fail("The current Brisel roster signature is invalid; refusing to overwrite it.");
    }
    // With revision 5 stored, a job at 6 goes on to the write, a job at 4 is refused, and a job at
    // 5 succeeds without writing if the rosters are equal and is refused if they differ.
    if (current->body.revision >= job.roster.body.revision) {
      if (*current == job.roster) {
        // Publishing the same roster again is a success, which lets a caller repeat a job whose
        // outcome it did not learn.
        auto closed = co_await guard->close();
        if (!closed)
          co_return fail(fmt::format("The roster is current, but Brisel could not close its record: {}",
                                     closed.error().to_string()));
        co_return std::string(result_text.view());
      }
      // The guard closes the record.
      co_return fail(
          "Brisel already has a roster at this or a newer revision. Refresh it before publishing another update.");
    }
  }
  // No options are passed; the record was opened or created with the root key pair above.
  auto written = co_await routing->set_dht_value(record_key, 0, data, std::nullopt);
  auto closed = co_await guard->close();
  if (!written) co_return fail(fmt::format("Could not publish the device roster: {}", written.error().to_string()));
  // A successful call that carries a value means the network already held a newer one, so this
  // roster was not stored.
  if (*written)
    co_return fail("Brisel already has a newer roster value. Refresh it before publishing another update.");
  // The roster is already stored at this point although the job reports an error. A repeat with
  // the same roster and the saved reader key ends in the equal-revision case above.
  if (!closed)
    co_return fail(fmt::format("The roster write completed, but Brisel could not close its record cleanly: {}",
                               closed.error().to_string()));
  co_return std::string(result_text.view());
}

}  // namespace zantle
