#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gmime/gmime.h>

#include "transfer/Clients.h"

namespace wf::mime {

// Owns a GObject reference for a scope.
template <typename T>
struct Unref {
  T* object;
  ~Unref() {
    if (object) g_object_unref(object);
  }
};

// Owns a string GLib allocated for a scope.
struct GFree {
  char* text;
  ~GFree() { g_free(text); }
};

// The text without its leading and trailing blanks and tabs.
inline std::string Trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

inline bool Cancelled(const CancelToken& cancel) { return cancel && cancel->load(); }

// ---- A GMime stream that hands what is written to it to a function ----

using Take = std::function<bool(std::string_view)>;

struct SinkStream {
  GMimeStream parent;
  const Take* take;
};

struct SinkStreamClass {
  GMimeStreamClass parent;
};

inline ssize_t SinkRead(GMimeStream*, char*, size_t) { return -1; }

inline ssize_t SinkWrite(GMimeStream* stream, const char* data, size_t size) {
  auto* sink = reinterpret_cast<SinkStream*>(stream);
  if (!(*sink->take)(std::string_view(data, size))) return -1;
  stream->position += static_cast<gint64>(size);
  return static_cast<ssize_t>(size);
}

inline int SinkNothing(GMimeStream*) { return 0; }
inline gboolean SinkEos(GMimeStream*) { return FALSE; }
inline gint64 SinkSeek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
inline gint64 SinkTell(GMimeStream* stream) { return stream->position; }
inline gint64 SinkLength(GMimeStream*) { return -1; }
inline GMimeStream* SinkSubstream(GMimeStream*, gint64, gint64) { return nullptr; }

inline void SinkClassInit(gpointer klass, gpointer) {
  auto* stream = static_cast<GMimeStreamClass*>(klass);
  stream->read = SinkRead;
  stream->write = SinkWrite;
  stream->flush = SinkNothing;
  stream->close = SinkNothing;
  stream->eos = SinkEos;
  stream->reset = SinkNothing;
  stream->seek = SinkSeek;
  stream->tell = SinkTell;
  stream->length = SinkLength;
  stream->substream = SinkSubstream;
}

inline GType SinkType() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(SinkStreamClass);
    info.class_init = SinkClassInit;
    info.instance_size = sizeof(SinkStream);
    return g_type_register_static(GMIME_TYPE_STREAM, "WfSinkStream", &info, GTypeFlags(0));
  }();
  return type;
}

// take must outlive the stream; a false from it fails the write.
inline GMimeStream* NewSink(const Take& take) {
  auto* sink = static_cast<SinkStream*>(g_object_new(SinkType(), nullptr));
  sink->take = &take;
  g_mime_stream_construct(&sink->parent, 0, -1);
  return &sink->parent;
}

}  // namespace wf::mime
