#include "service/request_reader.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "service/field_arena.h"

namespace tamber::service {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Parser = http::request_parser<http::string_body, FieldAllocator<char>>;

constexpr std::string_view kSpaces = " \t";

std::string_view trimmed(std::string_view s) {
  auto first = s.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpaces) - first + 1);
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Whether `text`, which starts at the start of a line, holds a LF without
// the CR before it from `from` on. With `head`, the search stops at the blank
// line that ends a head, and `from` moves past what has been searched so a
// head arriving byte by byte is not searched again from its start each time.
bool has_bare_lf(std::string_view text, std::size_t& from, bool head) {
  std::size_t i = from;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, '\n', text.size() - i);
    if (!hit) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (i == 0 || text[i - 1] != '\r') return true;
    if (head && (i == 1 || text[i - 2] == '\n')) {
      from = i + 1;
      return false;
    }
    ++i;
  }
  from = text.size();
  return false;
}

// The Origin of a request refused on its head, so that the page can read the
// refusal instead of seeing a failed network call: from the fields parsed so
// far, else from the raw bytes of the rest of the head (too large or
// malformed for the parser), which start at the start of a line. Once the
// head is whole its own fields are taken (Parsing::origin), never a trailer's.
std::string origin_of(const Parser& parser, std::string_view raw) {
  if (auto parsed = parser.get()[http::field::origin]; !parsed.empty()) return std::string(parsed);
  if (parser.is_header_done()) return {};
  if (auto end = raw.find("\r\n\r\n"); end != std::string_view::npos) raw = raw.substr(0, end);
  constexpr std::string_view name = "origin:";
  for (std::size_t i = 0; i + name.size() <= raw.size(); ++i) {
    if ((i > 0 && raw[i - 1] != '\n') || !iequals(raw.substr(i, name.size()), name)) continue;
    auto value = raw.substr(i + name.size());
    value = value.substr(0, value.find_first_of("\r\n"));
    return std::string(trimmed(value));
  }
  return {};
}

Response status_error(int status) {
  Response r = error_response("bad_request");
  r.status = status;
  return r;
}

}  // namespace

struct RequestReader::Parsing {
  explicit Parsing(FieldArena& arena)
      : parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator<char>(arena))) {}
  Parser parser;
  std::size_t head_searched = 0;
  std::size_t head_taken = 0;
  bool head_checked = false;
  bool expects_continue = false;
  bool continue_sent = false;
  bool close_after = false;
  // The request as its head gave it, taken before any body byte is read.
  // A chunked body may end in trailer fields, which the parser adds to the
  // same set, beside any head field of the same name; none of them is read,
  // since a token or a forwarded address there passed no proxy's checks.
  Request head;
  bool head_keep_alive = false;

  // What the parser accepts but cannot be framed without a guess, or is
  // otherwise refused on its head alone; nullopt when the head is fine.
  std::optional<Response> check_head() {
    const auto& req = parser.get();
    const unsigned version = req.version();
    head_keep_alive = req.keep_alive();
    take_head();
    // One walk over the fields, where a lookup per field name would search
    // the whole set each time.
    std::size_t hosts = 0;
    bool content_length = false;
    bool coded = false;
    std::optional<std::string_view> expect;
    std::vector<std::string_view> codings;
    for (const auto& f : req) {
      switch (f.name()) {
        case http::field::host: ++hosts; break;
        case http::field::content_length: content_length = true; break;
        case http::field::expect:
          if (!expect) expect = std::string_view(f.value().data(), f.value().size());
          break;
        case http::field::transfer_encoding: {
          coded = true;
          std::string_view list(f.value().data(), f.value().size());
          while (!list.empty()) {
            auto comma = list.find(',');
            auto item = trimmed(list.substr(0, comma));
            if (!item.empty()) codings.push_back(item);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
          }
          break;
        }
        default: break;
      }
    }
    if (hosts > 1 || (version >= 11 && hosts == 0)) return error_response("bad_request");

    if (coded) {
      if (content_length) return error_response("bad_request");
      // Without chunked last the body has no end we could find; chunked twice
      // is no framing either.
      if (codings.empty() || !iequals(codings.back(), "chunked")) return error_response("bad_request");
      for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (iequals(codings[i], "chunked")) return error_response("bad_request");
      }
      if (codings.size() > 1) return error_response("not_implemented");
      // An HTTP/1.0 sender does not know the coding, so something between
      // may have framed this body otherwise: answer it, then trust nothing
      // more on this connection.
      if (version < 11) close_after = true;
    }
    if (version >= 11 && expect) expects_continue = iequals(trimmed(*expect), "100-continue");
    return std::nullopt;
  }

  void take_head() {
    const auto& req = parser.get();
    Request& r = head;
    r.method = std::string(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    // The absolute form names this host too; what we route on is its path.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (!starts_with_icase(target, scheme)) continue;
      auto rest = target.substr(scheme.size());
      auto path = rest.find_first_of("/?");
      target = path == std::string_view::npos ? std::string_view() : rest.substr(path);
      break;
    }
    auto q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (r.path.empty()) r.path = "/";
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    // The first of each field, as a lookup by name would give; every
    // X-Forwarded-For, in order.
    bool authorization = false, origin = false, accept_encoding = false, if_none_match = false,
         content_type = false;
    auto first = [](bool& seen, std::string& to, const auto& value) {
      if (seen) return;
      seen = true;
      to.assign(value.data(), value.size());
    };
    for (const auto& f : req) {
      switch (f.name()) {
        case http::field::authorization: first(authorization, r.authorization, f.value()); break;
        case http::field::content_type: first(content_type, r.content_type, f.value()); break;
        case http::field::origin: first(origin, r.origin, f.value()); break;
        case http::field::accept_encoding: first(accept_encoding, r.accept_encoding, f.value()); break;
        case http::field::if_none_match: first(if_none_match, r.if_none_match, f.value()); break;
        case http::field::unknown:
          if (iequals(std::string_view(f.name_string().data(), f.name_string().size()), "X-Forwarded-For")) {
            if (!r.forwarded_for.empty()) r.forwarded_for += ',';
            r.forwarded_for.append(f.value().data(), f.value().size());
          }
          break;
        default: break;
      }
    }
  }

  std::string origin(std::string_view raw) const {
    return head_checked ? head.origin : origin_of(parser, raw);
  }

  Event request_event() {
    Event e;
    e.kind = Event::Kind::request;
    e.request = std::move(head);
    e.request.body = std::move(parser.get().body());
    e.keep_alive = head_keep_alive && !close_after;
    return e;
  }
};

struct RequestReader::ParsingRoom {
  FieldArena arena;  // outlives each parser made here
  std::optional<Parsing> parsing;
};

RequestReader::RequestReader(std::size_t body_limit, std::size_t header_limit)
    : body_limit_(body_limit), header_limit_(header_limit) {}

RequestReader::~RequestReader() = default;

RequestReader::Parsing* RequestReader::parsing() const {
  return parsing_ && parsing_->parsing ? &*parsing_->parsing : nullptr;
}

void RequestReader::begin_parsing() {
  if (!parsing_) parsing_ = std::make_unique<ParsingRoom>();
  parsing_->parsing.emplace(parsing_->arena);
}

void RequestReader::end_parsing() {
  if (!parsing_) return;
  parsing_->parsing.reset();
  parsing_->arena.reset();
}

bool RequestReader::empty() const { return held_.empty() && !parsing(); }

const std::size_t RequestReader::kParsingCost = sizeof(RequestReader::ParsingRoom);

std::size_t RequestReader::buffered() const {
  // An empty string is given back at once (next()), so its capacity is none.
  const std::size_t held = held_.empty() ? 0 : held_.capacity();
  const Parsing* p = parsing();
  if (!p) return held;
  // The parsed head's fields take about what its bytes took.
  return held + kParsingCost + p->head_taken + p->parser.get().body().capacity();
}

RequestReader::Event RequestReader::next(std::string_view fresh) {
  // One event object from the parse to the caller: an event is large, and
  // every move of it costs a move of each of its strings.
  std::size_t used = 0;
  // The usual case, a whole request in one read: parsed where it was read.
  const bool in_place = held_.empty();
  if (!in_place && !refused_) held_.append(fresh);
  Event e = refused_ ? Event{} : parse(in_place ? fresh : std::string_view(held_), used);
  if (refused_) return e;
  if (in_place) {
    if (used < fresh.size()) held_.assign(fresh.substr(used));
  } else {
    held_.erase(0, used);
    if (held_.empty()) std::string().swap(held_);  // an idle connection holds no buffer
  }
  return e;
}

RequestReader::Event RequestReader::parse(std::string_view data, std::size_t& used) {
  for (;;) {
    std::string_view rest = data.substr(used);
    if (!parsing()) {
      if (rest.empty()) return {};
      begin_parsing();
      auto& parser = parsing()->parser;
      // Stop after the head so it is checked before any body is read.
      parser.eager(false);
      parser.body_limit(body_limit_);
      parser.header_limit(static_cast<std::uint32_t>(header_limit_));
    }
    Parsing& p = *parsing();
    auto& parser = p.parser;
    if (p.head_checked && parser.is_done()) {
      // The parser goes once the event is made, straight into the caller's.
      struct EndParsing {
        RequestReader* reader;
        ~EndParsing() { reader->end_parsing(); }
      } end{this};
      return p.request_event();
    }
    // The parser takes the head line by line as lines complete, so what is
    // left of it always starts a line.
    const bool head_done = parser.is_header_done();
    if (!head_done && has_bare_lf(rest, p.head_searched, true)) {
      return refuse(error_response("bad_request"), p.origin(rest));
    }
    beast::error_code ec = http::error::need_more;
    std::size_t n = 0;
    if (!rest.empty()) n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    used += n;
    if (ec && ec != http::error::need_more) {
      Response r = ec == http::error::body_limit     ? error_response("body_too_large")
                   : ec == http::error::header_limit ? status_error(431)
                                                     : error_response("bad_request");
      return refuse(std::move(r), p.origin(rest.substr(n)));
    }
    if (!head_done) {
      p.head_searched = n < p.head_searched ? p.head_searched - n : 0;
      // The parser bounds each piece of a head it is given, not the whole:
      // a head arriving line by line is bounded here.
      p.head_taken += n;
      if (p.head_taken + (parser.is_header_done() ? 0 : rest.size() - n) > header_limit_) {
        return refuse(status_error(431), p.origin(rest.substr(n)));
      }
    }
    if (parser.is_header_done() && !p.head_checked) {
      p.head_checked = true;
      if (auto refusal = p.check_head()) return refuse(std::move(*refusal), p.origin({}));
      parser.eager(true);
      continue;  // on to the body, from what has arrived
    }
    if (parser.is_done() || (!ec && n > 0)) continue;
    if (parser.is_header_done()) {
      // The parser takes body bytes as they come; what it leaves is a chunk
      // line or a trailer not yet whole.
      std::size_t from = 0;
      if (has_bare_lf(data.substr(used), from, false)) return refuse(error_response("bad_request"), p.origin({}));
      if (p.expects_continue && !p.continue_sent) {
        p.continue_sent = true;
        Event e;
        e.kind = Event::Kind::send_continue;
        return e;
      }
    }
    return {};
  }
}

RequestReader::Event RequestReader::end() {
  if (refused_ || empty()) return {};
  std::string origin = parsing() ? parsing()->origin(held_) : std::string();
  return refuse(error_response("bad_request"), std::move(origin));
}

RequestReader::Event RequestReader::refuse(Response response, std::string origin) {
  refused_ = true;
  end_parsing();
  std::string().swap(held_);
  Event e;
  e.kind = Event::Kind::refused;
  e.refusal = std::move(response);
  e.origin = std::move(origin);
  return e;
}

}  // namespace tamber::service
