/*
 * Answers requests on the private scheme with files from the embedded asset table. Each request
 * goes through serve_asset, and its body, status and headers are copied into a WebKit response.
 */
#include "scheme_handler_gtk.h"

#include <string>

#include "asset_server.h"
#include "config.h"

namespace tamber::gtk {
namespace {

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const AssetTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A request without a URI is served as the empty string.
  AssetResponse served = serve_asset(assets, uri ? uri : "");

  // The body moves to the heap so GBytes can point at it without copying; the lambda frees it when
  // the last reference goes.
  auto* body = new std::vector<std::uint8_t>(std::move(served.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      +[](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // The stream holds the bytes and the response holds the stream, so these local references can
  // go.
  g_bytes_unref(bytes);
  g_object_unref(stream);

  // A null reason phrase lets WebKit use the standard text for the code.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  // WebKit keeps a content type given only through the setter out of the
  // headers that fetch() sees, so it goes in both places.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& header : served.headers) {
    soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
    if (g_ascii_strcasecmp(header.name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, header.value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_private_scheme(WebKitWebContext* context, const AssetTable& assets) {
  const std::string scheme(config::private_scheme);
  // The table is handed over as user data with no destroy function, so nothing frees it; answer
  // only reads it.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer,
                                         const_cast<AssetTable*>(&assets), nullptr);
}

}  // namespace tamber::gtk
