// Stored values: what the writer makes reads back; the reader takes the JSON shape with keys in any
// order and spaces between tokens, and refuses anything else as storage_corrupt.
#include "libs/mls/src/record.hpp"
#include "vector_util.hpp"

namespace mls::test {
namespace {

BytesView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(MlsRecord, WrittenValuesReadBack) {
  const Bytes a{0, 1, 2, 0xff}, b(100, 0x5c);
  const SecretBytes value = detail::write_record({{"a", a}, {"b", b}, {"c", {}}});
  EXPECT_EQ(std::string(value.view().begin(), value.view().begin() + 19), R"({"v":1,"a":"AAEC_w")");
  auto back = detail::read_record(value.view(), {"a", "b", "c"});
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(Bytes((*back)["a"].view().begin(), (*back)["a"].view().end()), a);
  EXPECT_EQ(Bytes((*back)["b"].view().begin(), (*back)["b"].view().end()), b);
  EXPECT_TRUE((*back)["c"].empty());
}

TEST(MlsRecord, ShapesAcceptedAndRefused) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {R"({"v":1,"kp":"AQ"})", true},
      {R"( { "kp" : "AQ" , "v" : 1 } )", true},
      {"{\"v\":1,\r\n\t\"kp\":\"AQ\"}", true},
      {R"({"v":1})", false},                       // field missing
      {R"({"kp":"AQ"})", false},                   // version missing
      {R"({"v":2,"kp":"AQ"})", false},             // other version
      {R"({"v":10,"kp":"AQ"})", false},
      {R"({"v":1,"v":1,"kp":"AQ"})", false},       // repeated key
      {R"({"v":1,"kp":"AQ","kp":"AQ"})", false},
      {R"({"v":1,"kp":"AQ","x":"AQ"})", false},    // unknown key
      {R"({"v":1,"kp":"A\u0051"})", false},        // escapes are never written
      {R"({"v":1,"kp":"AQ="})", false},            // padding is never written
      {R"({"v":1,"kp":"A+"})", false},             // not the URL-safe alphabet
      {R"({"v":1,"kp":1})", false},
      {R"({"v":1,"kp":"AQ"} x)", false},           // trailing bytes
      {R"({"v":1,"kp":"AQ",})", false},
      {R"({"v":1,"kp":"AQ")", false},              // cut short
      {R"({"v":1,"kp":"AQ)", false},
      {"", false},
      {"{}", false},
  };
  for (const auto& [value, ok] : cases) {
    auto r = detail::read_record(text(value), {"kp"});
    EXPECT_EQ(r.has_value(), ok) << value;
    if (!r) {
      EXPECT_EQ(r.error().code, Errc::storage_corrupt) << value;
    }
  }
  // A NUL inside or after the value is not JSON.
  const std::string with_nul("{\"v\":1,\"kp\":\"AQ\"}\0", 18);
  EXPECT_FALSE(detail::read_record(text(with_nul), {"kp"}));
}

}  // namespace
}  // namespace mls::test
