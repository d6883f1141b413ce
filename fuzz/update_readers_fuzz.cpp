// The updater's readers take text from the download host: the manifest, the signature inside it, and the
// versions it names. None may crash, and what they accept must hold up.
#include "check.hpp"

#include "semver/semver.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace update = corvelle::update;
namespace semver = corvelle::semver;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view text(reinterpret_cast<char const*>(data), size);

  if (auto m = update::read_manifest(text, "https://download.corvelle.test", "linux-x86_64")) {
    FUZZ_CHECK(semver::parse(m->version).has_value());
    if (m->entry) {
      FUZZ_CHECK(m->entry->sha256.size() == 64);
      FUZZ_CHECK(!m->entry->signature.empty());
    }
    if (m->notes) {
      FUZZ_CHECK(m->notes->size() <= update::notes_limit);
      FUZZ_CHECK(corvelle::util::utf8::is_valid(*m->notes));
    }
  }

  // The signature and key readers see the Base64 of a file; feed them both the raw text and its decoded form.
  (void)update::read_signature(text);
  (void)update::read_public_key(text);
  if (auto decoded = update::decode_base64(text)) {
    (void)update::read_signature(*decoded);
  }

  if (auto v = semver::parse(text)) {
    FUZZ_CHECK(semver::compare(*v, *v) == 0);
    auto again = semver::parse(text);
    FUZZ_CHECK(again && semver::compare(*v, *again) == 0);
  }
  (void)update::comment_names_version(text, "0.1.32");
  (void)update::comment_names_platform(text, "linux-x86_64");
  return 0;
}
