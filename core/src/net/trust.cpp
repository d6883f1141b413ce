#include "net/trust.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace corvelle::net {

namespace {

// What tells one bundle file from another, or from itself rewritten.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};

  bool operator==(FileIdentity const& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// The bundle X509_STORE_set_default_paths reads: the file the environment names, else OpenSSL's default.
FileIdentity bundle_identity() {
  char const* path = std::getenv(X509_get_default_cert_file_env());
  if (!path || !*path) path = X509_get_default_cert_file();
  struct stat st{};
  FileIdentity id;
  if (::stat(path, &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  return id;
}

std::mutex mutex;  // held while the store is read, so concurrent callers share one reading
X509_STORE* shared = nullptr;
FileIdentity shared_from;
std::string cert_file_env;  // the environment's choice when the store was read

}  // namespace

X509_STORE* system_trust_store() {
  std::lock_guard lock(mutex);
  auto id = bundle_identity();
  char const* env = std::getenv(X509_get_default_cert_file_env());
  std::string env_text = env ? env : "";
  if (!shared || !(id == shared_from) || env_text != cert_file_env) {
    X509_STORE* fresh = X509_STORE_new();
    if (!fresh) return nullptr;
    if (X509_STORE_set_default_paths(fresh) != 1) {
      X509_STORE_free(fresh);
      ERR_clear_error();
      return nullptr;
    }
    if (shared) X509_STORE_free(shared);
    shared = fresh;
    shared_from = id;
    cert_file_env = std::move(env_text);
  }
  X509_STORE_up_ref(shared);
  return shared;
}

void preload_system_trust() {
  std::thread([] {
    if (X509_STORE* s = system_trust_store()) X509_STORE_free(s);
  }).detach();
}

}  // namespace corvelle::net
