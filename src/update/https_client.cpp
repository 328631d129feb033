#include "update/https_client.h"

// libcurl and the libraries it brings (TLS, HTTP/2, IDN, LDAP, SSH, …) are
// opened when the first request is made, not when the program starts: a
// start never uses them, and they cost it milliseconds and megabytes. Only
// the header's types and constants are taken at build time.
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>

#include "util/fault.h"

namespace merivane {

namespace {

// The functions of libcurl's stable ABI (soname 4) this client calls.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Opened once and kept for the life of the process; the reason it could not
// be opened is kept too, for every request that asks.
const Result<Curl>& load_curl() {
  static const Result<Curl> curl = []() -> Result<Curl> {
    std::string name = test_setting("CURL_LIBRARY").value_or("libcurl.so.4");
    void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return fail(std::string("Could not load libcurl, which update checks need (install the libcurl4 package): ") +
                  (why ? why : name + " not found"));
    }
    Curl c{};
    bool complete = true;
    auto get = [&](auto& fn, const char* name) {
      void* sym = ::dlsym(lib, name);
      if (!sym) complete = false;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    get(c.global_init, "curl_global_init");
    get(c.easy_init, "curl_easy_init");
    get(c.easy_cleanup, "curl_easy_cleanup");
    get(c.easy_setopt, "curl_easy_setopt");
    get(c.easy_getinfo, "curl_easy_getinfo");
    get(c.easy_perform, "curl_easy_perform");
    get(c.easy_strerror, "curl_easy_strerror");
    get(c.slist_append, "curl_slist_append");
    get(c.slist_free_all, "curl_slist_free_all");
    if (!complete) {
      ::dlclose(lib);
      return fail("This system's libcurl lacks functions update checks need: it is too old or not libcurl");
    }
    // curl_global_init is not thread-safe in every libcurl; it runs once,
    // here, under the static's own guard.
    if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return fail(std::string("Could not start libcurl: ") + c.easy_strerror(rc));
    return c;
  }();
  return curl;
}

struct Transfer {
  const Curl* lib = nullptr;
  CURL* curl = nullptr;
  std::string body;
  const ChunkCallback* on_chunk = nullptr;
  uint64_t max_bytes = 0;
  bool too_large = false;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // An exception must not unwind through libcurl; returning a short count
  // aborts the transfer instead.
  try {
    // libcurl checks a Content-Length up front; a body without one is
    // counted here, before it is kept.
    if (n > t->max_bytes - std::min<uint64_t>(t->max_bytes, t->body.size())) {
      t->too_large = true;
      return 0;
    }
    t->body.append(data, n);
    if (t->on_chunk && *t->on_chunk) {
      long status = 0;
      t->lib->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      // Error pages are not the download; only a 2xx body counts as progress.
      if (status >= 200 && status <= 299) {
        curl_off_t length = -1;
        std::optional<uint64_t> total;
        if (t->lib->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
          total = static_cast<uint64_t>(length);
        (*t->on_chunk)(n, total);
      }
    }
  } catch (...) {
    return 0;
  }
  return n;
}

// libcurl asks about once a second, and whenever data moves, whether to go on.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

Result<HttpsResponse> https_get(const std::string& url, std::string_view accept, const HttpsOptions& options,
                                const ChunkCallback& on_chunk) {
  const auto& loaded = load_curl();
  if (!loaded) return fail(loaded.error());
  const Curl& lib = *loaded;

  std::unique_ptr<CURL, void (*)(CURL*)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return fail("Could not start an HTTPS request");
  std::string accept_header = "Accept: " + std::string(accept);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(lib.slist_append(nullptr, accept_header.c_str()),
                                                              lib.slist_free_all);
  if (!headers) return fail("Could not start an HTTPS request");

  Transfer t;
  t.lib = &lib;
  t.curl = curl.get();
  t.on_chunk = &on_chunk;
  t.max_bytes = options.max_body_bytes;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  CURLcode set = CURLE_OK;
  // Every setting must hold: an ignored one could quietly allow plain http.
  auto setopt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = lib.easy_setopt(c, option, value);
  };
  setopt(CURLOPT_URL, url.c_str());
  setopt(CURLOPT_HTTPGET, 1L);
  setopt(CURLOPT_HTTPHEADER, headers.get());
  setopt(CURLOPT_PROTOCOLS_STR, "https");
  setopt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  setopt(CURLOPT_FOLLOWLOCATION, 1L);
  setopt(CURLOPT_MAXREDIRS, 10L);
  // These are libcurl's defaults; stated so that no later edit can loosen them.
  setopt(CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) setopt(CURLOPT_CAINFO, options.ca_file.c_str());
  // Signals cannot be used for timeouts in a threaded program.
  setopt(CURLOPT_NOSIGNAL, 1L);
  setopt(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  setopt(CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count()));
  setopt(CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  setopt(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  setopt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  if (!options.user_agent.empty()) setopt(CURLOPT_USERAGENT, options.user_agent.c_str());
  setopt(CURLOPT_ERRORBUFFER, error);
  setopt(CURLOPT_WRITEFUNCTION, on_write);
  setopt(CURLOPT_WRITEDATA, &t);
  // Lets an exit request end a transfer at once instead of at a time limit.
  setopt(CURLOPT_XFERINFOFUNCTION, on_progress);
  setopt(CURLOPT_XFERINFODATA, &options.stop);
  setopt(CURLOPT_NOPROGRESS, 0L);
  if (set != CURLE_OK)
    return fail(std::string("This system's libcurl cannot make the request safely: ") + lib.easy_strerror(set));

  CURLcode rc = lib.easy_perform(c);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(Error("The answer is larger than " + std::to_string(options.max_body_bytes) + " bytes", EFBIG));
  if (rc != CURLE_OK) return fail(error[0] ? std::string(error) : std::string(lib.easy_strerror(rc)));
  HttpsResponse r;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(t.body);
  return r;
}

}  // namespace merivane
