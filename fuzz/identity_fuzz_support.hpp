#pragma once
// Shared by the fuzz targets that make identities of their own: the root-key authorization the
// tests (and these targets) alone may create. Defined once here, so that targets compiled in one
// replay unit do not define it twice.
#include "src/identity/root_key_authorization.hpp"

namespace zantle {
struct RootKeyAuthorizationTestAccess {
  static RootKeyAuthorization make() { return RootKeyAuthorization(); }
};
}  // namespace zantle
