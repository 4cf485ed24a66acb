// The TSS2 feature API (3.2) leaks its configuration's strings when Fapi_Initialize fails, as it
// does for an unreachable TPM; it returns no context through which they could be released.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtss2-fapi.so\n"; }
