#include "brisel-core/src/routing_table/route_spec_store/hop_encryption.hpp"

#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-tools/src/cpu_pool.hpp"

namespace brisel {

APIResult<Bytes> encrypt_hop_data_in_place(HopEncryptionJob job) {
  // Taken out of the job first: the job (secret included) goes when this returns, the body stays.
  Bytes body = std::move(job.body);
  if (!job.system) return Err(BriselAPIError::internal("no cryptosystem for the route layer"));
  auto sealed = job.system->encrypt_in_place_aead(body, job.nonce, job.secret, job.associated_data);
  if (!sealed) return Err(std::move(sealed.error()));
  return body;
}

boost::asio::awaitable<APIResult<Bytes>> seal_hop_data(HopEncryptionJob job) {
  const std::size_t size = job.body.size();
  // Named before the co_await: g++ 12 destroys a temporary of the awaited call twice.
  auto work = [job = std::move(job)]() mutable { return encrypt_hop_data_in_place(std::move(job)); };
  co_return co_await run_by_size(size, kGuardInlineLimit, kGuardYieldLimit, std::move(work));
}

}  // namespace brisel
