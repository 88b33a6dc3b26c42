// The curl_* functions meldrunctl uses, each forwarding to libcurl loaded
// with dlopen at the first call (see curlload.h). A function used anywhere
// but missing here fails the link, so the list below is complete.
#include "curlload/curlload.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstring>

#ifndef MELDRUN_CURL_LIBRARY
#error "MELDRUN_CURL_LIBRARY must name the libcurl to load"
#endif

namespace {

// clang-format 14 does not reach a fixed point on this list (each run
// indents it further): it is left as written.
// clang-format off
#define CURLLOAD_FUNCTIONS(X)                                                                 \
  X(curl_global_init)                                                                         \
  X(curl_easy_init) X(curl_easy_reset) X(curl_easy_cleanup) X(curl_easy_setopt)               \
  X(curl_easy_perform) X(curl_easy_getinfo) X(curl_easy_strerror)                             \
  X(curl_slist_append) X(curl_slist_free_all)                                                 \
  X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)                           \
  X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll)                        \
  X(curl_multi_info_read) X(curl_multi_strerror)                                              \
  X(curl_url) X(curl_url_set) X(curl_url_get) X(curl_url_cleanup) X(curl_url_strerror)        \
  X(curl_free)
// clang-format on

struct Api {
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is a declarator.
#define CURLLOAD_FIELD(name) decltype(&::name) name = nullptr;
  CURLLOAD_FUNCTIONS(CURLLOAD_FIELD)
#undef CURLLOAD_FIELD
};

struct Loaded {
  Api api;                           // all set, or all null
  std::optional<std::string> error;  // why they are null
};

std::optional<std::string> openError(const char* name, void** handle) {
  *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (*handle != nullptr) return std::nullopt;
  const char* why = dlerror();
  return std::string("cannot load the HTTP library: ") + (why != nullptr ? why : name);
}

Loaded load() {
  Loaded l;
  void* h = nullptr;
  l.error = openError(MELDRUN_CURL_LIBRARY, &h);
  if (l.error) return l;
  Api api;
  const char* missing = nullptr;
#define CURLLOAD_RESOLVE(name)                       \
  if (void* sym = dlsym(h, #name); sym != nullptr) { \
    static_assert(sizeof(api.name) == sizeof(sym));  \
    std::memcpy(&api.name, &sym, sizeof(sym));       \
  } else if (missing == nullptr) {                   \
    missing = #name;                                 \
  }
  CURLLOAD_FUNCTIONS(CURLLOAD_RESOLVE)
#undef CURLLOAD_RESOLVE
  if (missing != nullptr) {
    // The library stays open: closing a libcurl whose constructors ran buys
    // nothing, and the process never tries again.
    l.error = std::string("cannot use the HTTP library ") + MELDRUN_CURL_LIBRARY + ": it lacks " +
              missing;
    return l;
  }
  l.api = api;
  return l;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

const Api& api() {
  return loaded().api;
}

constexpr const char* kUnavailable = "the HTTP library could not be loaded";

// The type of the first parameter of F, so the definitions below match the
// declarations of whichever curl version is installed (some made a handle
// parameter const).
template <typename F>
struct FirstArg;
template <typename R, typename A0, typename... As>
struct FirstArg<R (*)(A0, As...)> {
  using type = A0;
};

}  // namespace

namespace curlload {

const char* LibraryName() {
  return MELDRUN_CURL_LIBRARY;
}

std::optional<std::string> LoadError() {
  return loaded().error;
}

namespace internal {

std::optional<std::string> TryOpen(const char* name) {
  void* h = nullptr;
  auto err = openError(name, &h);
  if (h != nullptr) dlclose(h);
  return err;
}

}  // namespace internal

}  // namespace curlload

// curl.h declares the variadic functions with an enum as the last named
// parameter, which Clang warns of for va_start; libcurl itself reads the
// arguments after it the same way, and every ABI passes such an enum as an
// int.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"

extern "C" {

CURLcode curl_global_init(long flags) {
  return api().curl_global_init ? api().curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  return api().curl_easy_init ? api().curl_easy_init() : nullptr;
}

void curl_easy_reset(CURL* c) {
  if (api().curl_easy_reset) api().curl_easy_reset(c);
}

void curl_easy_cleanup(CURL* c) {
  if (api().curl_easy_cleanup) api().curl_easy_cleanup(c);
}

// The value's type follows from the option's number, as libcurl itself
// reads it.
CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  if (!api().curl_easy_setopt) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  const int type = static_cast<int>(option) / 10000 * 10000;
  if (type == CURLOPTTYPE_LONG) {
    rc = api().curl_easy_setopt(c, option, va_arg(ap, long));
  } else if (type == CURLOPTTYPE_OFF_T) {
    rc = api().curl_easy_setopt(c, option, va_arg(ap, curl_off_t));
  } else if (type == CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api().curl_easy_setopt(c, option, va_arg(ap, void (*)(void)));
  } else {  // object, string, list and blob options: a pointer
    rc = api().curl_easy_setopt(c, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* c) {
  return api().curl_easy_perform ? api().curl_easy_perform(c) : CURLE_FAILED_INIT;
}

// Every CURLINFO takes a pointer to where the value goes.
CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  if (!api().curl_easy_getinfo) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = api().curl_easy_getinfo(c, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode rc) {
  return api().curl_easy_strerror ? api().curl_easy_strerror(rc) : kUnavailable;
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return api().curl_slist_append ? api().curl_slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (api().curl_slist_free_all) api().curl_slist_free_all(list);
}

CURLM* curl_multi_init(void) {
  return api().curl_multi_init ? api().curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  return api().curl_multi_cleanup ? api().curl_multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* c) {
  return api().curl_multi_add_handle ? api().curl_multi_add_handle(m, c) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* c) {
  return api().curl_multi_remove_handle ? api().curl_multi_remove_handle(m, c)
                                        : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return api().curl_multi_perform ? api().curl_multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  return api().curl_multi_poll ? api().curl_multi_poll(m, extra_fds, extra_nfds, timeout_ms, ret)
                               : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return api().curl_multi_info_read ? api().curl_multi_info_read(m, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode rc) {
  return api().curl_multi_strerror ? api().curl_multi_strerror(rc) : kUnavailable;
}

CURLU* curl_url(void) {
  return api().curl_url ? api().curl_url() : nullptr;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return api().curl_url_set ? api().curl_url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(FirstArg<decltype(&::curl_url_get)>::type u, CURLUPart what, char** part,
                       unsigned int flags) {
  return api().curl_url_get ? api().curl_url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* u) {
  if (api().curl_url_cleanup) api().curl_url_cleanup(u);
}

const char* curl_url_strerror(CURLUcode rc) {
  return api().curl_url_strerror ? api().curl_url_strerror(rc) : kUnavailable;
}

void curl_free(void* p) {
  if (api().curl_free) api().curl_free(p);
}

}  // extern "C"

#pragma GCC diagnostic pop
