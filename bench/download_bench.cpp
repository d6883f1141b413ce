// Downloads a 1 GiB body from the test kit's server over loopback into a file while hashing it with SHA-256,
// and compares the time with `curl` (download only) and `openssl dgst -sha256` (hash only) on the same file.
// The client should be about as fast as hashing alone: network reads overlap the hashing.
#include "kit/http_server.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

using namespace corvelle;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  return -1;
}

int close_file(FILE* f) { return f ? std::fclose(f) : 0; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) << 20 : 1ull << 30;
  const std::string tag = std::to_string(::getpid());
  const std::string client_file = "/tmp/download_bench_client_" + tag;
  const std::string curl_file = "/tmp/download_bench_curl_" + tag;

  kit::HttpServer server;
  server.route("GET", "/big", [size](const kit::RecordedRequest&) {
    auto r = kit::Reply::generated(size);
    r.chunk_size = 1u << 20;
    return r;
  });
  (void)kit::generated_bytes(0, 1);  // the server's pattern, made before the memory baseline

  runtime::Runtime rt{4};
  auto client = net::HttpClient::make(rt.executor(), {.connect_timeout = std::chrono::seconds(20),
                                                      .read_timeout = std::chrono::seconds(60)})
                    .value();

  // Downloads the body, hashing every chunk; with a file, a second thread writes the chunk while this one
  // hashes it. Gives the digest in hex, or nothing when the download failed.
  auto download = [&](const std::string* file) -> std::optional<std::string> {
    auto r = runtime::block_on(rt, [&]() -> runtime::Task<net::Result<std::string>> {
      net::Request req;
      req.url = server.url("/big");
      auto stream = co_await client.open(std::move(req));
      if (!stream) co_return stream.error();
      std::unique_ptr<FILE, int (*)(FILE*)> out(file ? std::fopen(file->c_str(), "wb") : nullptr, &close_file);
      std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
      auto pumped = co_await stream->pump([&](std::span<const char> chunk) {
        std::future<bool> written;
        if (out)
          written = std::async(std::launch::async, [&] {
            return std::fwrite(chunk.data(), 1, chunk.size(), out.get()) == chunk.size();
          });
        EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
        return out ? written.get() : true;
      });
      if (!pumped) co_return pumped.error();
      if (!*pumped) co_return net::Error{net::ErrorKind::body, "the file could not be written"};
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      EVP_DigestFinal_ex(md.get(), digest, &len);
      std::string hex;
      for (unsigned i = 0; i < len; ++i) {
        hex += "0123456789abcdef"[digest[i] >> 4];
        hex += "0123456789abcdef"[digest[i] & 15];
      }
      co_return hex;
    }());
    if (!r) {
      std::fprintf(stderr, "download failed: %s\n", r.error().text().c_str());
      return std::nullopt;
    }
    return *r;
  };

  // Reset the peak-RSS mark so the growth below is the download's own.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss_before = status_kib("VmRSS:");
  auto start = Clock::now();
  auto client_hex = download(&client_file);
  const double client_s = seconds_since(start);
  const long rss_peak = status_kib("VmHWM:");
  start = Clock::now();
  auto nofile_hex = download(nullptr);
  const double nofile_s = seconds_since(start);
  if (!client_hex || !nofile_hex) {
    std::remove(client_file.c_str());
    return 1;
  }

  start = Clock::now();
  int curl_rc = std::system(("curl -s -o " + curl_file + " " + server.url("/big")).c_str());
  const double curl_s = seconds_since(start);

  start = Clock::now();
  std::system(("curl -s -o /dev/null " + server.url("/big")).c_str());
  const double curl_null_s = seconds_since(start);

  start = Clock::now();
  std::string dgst = run("openssl dgst -sha256 -r " + client_file);
  const double openssl_s = seconds_since(start);
  std::string openssl_hex = dgst.substr(0, dgst.find(' '));

  std::remove(client_file.c_str());
  std::remove(curl_file.c_str());

  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("body: %.0f MiB over loopback\n", mib);
  std::printf("client download + SHA-256 : %6.2f s  (%6.0f MiB/s)\n", client_s, mib / client_s);
  std::printf("client, same without file : %6.2f s  (%6.0f MiB/s)\n", nofile_s, mib / nofile_s);
  std::printf("curl download only        : %6.2f s  (%6.0f MiB/s)%s\n", curl_s, mib / curl_s,
              curl_rc == 0 ? "" : "  [curl failed]");
  std::printf("curl to /dev/null          : %6.2f s  (%6.0f MiB/s)  server and loopback alone\n", curl_null_s,
              mib / curl_null_s);
  std::printf("openssl dgst -sha256 only : %6.2f s  (%6.0f MiB/s)\n", openssl_s, mib / openssl_s);
  std::printf("client / openssl dgst     : %6.2fx (target <= 1.10x)\n", client_s / openssl_s);
  std::printf("client / curl             : %6.2fx\n", client_s / curl_s);
  std::printf("client without file / openssl dgst: %.2fx\n", nofile_s / openssl_s);
  std::printf("client peak RSS growth    : %6.1f MiB (target <= 64 MiB)\n", (rss_peak - rss_before) / 1024.0);
  bool same = *client_hex == openssl_hex && *nofile_hex == openssl_hex;
  std::printf("digests %s\n", same ? "match" : "DIFFER");
  return same ? 0 : 1;
}
