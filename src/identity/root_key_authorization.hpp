#pragma once
// Proof that the user has just passed the platform's verification. Every operation that creates,
// unlocks, stores or removes a root key takes one and never looks into it. Only the verification
// path (`RootKeyAuthorizationIssuer`) can make one; tests get theirs from a test-only accessor.
namespace zantle {

class RootKeyAuthorization {
 public:
  RootKeyAuthorization(const RootKeyAuthorization&) = default;
  RootKeyAuthorization& operator=(const RootKeyAuthorization&) = default;

 private:
  RootKeyAuthorization() = default;
  friend struct RootKeyAuthorizationIssuer;
  friend struct RootKeyAuthorizationTestAccess;  // defined by the tests alone
};

}  // namespace zantle
