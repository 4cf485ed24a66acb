#pragma once
// The whole validation of an inbound operation by the rules of its kind, some of which need the
// cryptosystem. `context` is the stored question context of an answer (null when the question
// stored none; such an answer of a DHT kind is refused like one whose question stored another
// kind of context). A descriptor that an answer
// or a TransactBegin question carries must be signed by its owner and bound to the record key; a
// value must be signed by its writer for the record's owner and its subkey; a transaction
// command's answer must fit the record's schema. Signatures are verified on the crypto pool.
#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/crypto/crypto_system.hpp"
#include "brisel-core/src/rpc_processor/question_context.hpp"

namespace brisel {

boost::asio::awaitable<RPCResult<void>> validate_rpc_operation_signed(const RPCOperation& operation,
                                                                      const QuestionContext* context,
                                                                      CryptoSystemPtr crypto);

}  // namespace brisel
