#pragma once
// decodeStrict reads a request's body through limit and decodes its first
// JSON value as T, refusing a value that is no object and members T does
// not have; a body over the limit fails with the read's error. For the
// small bodies of the focus, model and settings routes.

#include <cstddef>

#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/platform/http.h"

namespace studio::internal {

template <class T>
core::Result<T> decodeStrict(platform::http::Request& r, size_t limit) {
  TRY(r.ReadBody(limit));
  core::json::Json j = TRY(core::json::ParseFirst(r.body));
  if (!j.is_object()) return core::Failf("json: body is not an object");
  T out{};
  core::json::DecodeOptions opts;
  opts.disallowUnknownFields = true;
  TRY(core::json::Decode(j, out, opts));
  return out;
}

}  // namespace studio::internal
