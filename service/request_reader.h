#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "service/http_types.h"

namespace tamber::service {

// The requests in one connection's byte stream, one at a time, with no socket
// in sight: the connection feeds it what it reads and acts on what comes out,
// and a fuzz target can feed it anything. It holds only bytes it has not used
// yet and the parser of a request begun, so a reader with nothing in hand can
// be dropped while its connection idles.
//
// Framing is refused rather than guessed, because whatever we read differently
// from a proxy in front of us is a request hidden from that proxy: a
// Transfer-Encoding other than exactly "chunked", one beside a Content-Length,
// a missing or repeated Host, and a line ended by a bare LF (taken as an error
// everywhere, in the head as in chunk lines, rather than as a line end
// sometimes and a reason to wait for more bytes other times). After a refusal
// the reader gives nothing more.
class RequestReader {
 public:
  struct Event {
    enum class Kind {
      need_more,      // nothing to act on until more bytes arrive
      send_continue,  // the client waits for "100 Continue" before its body
      request,        // a whole request
      refused,        // answer `refusal` and close
    };
    Kind kind = Kind::need_more;
    Request request;  // client_address is the connection's to fill
    bool keep_alive = false;
    Response refusal;
    std::string origin;  // the refused request's Origin, wherever it sat in the bytes read
  };

  RequestReader(std::size_t body_limit, std::size_t header_limit);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes the bytes just read (none: carry on with those held) and gives the
  // next thing to do. Bytes after a request stay held for the next call.
  Event next(std::string_view fresh = {});
  // The peer will send nothing more: a request cut short is malformed.
  Event end();
  // Nothing held and no request begun.
  bool empty() const;
  // Empty and not refused: fit for another connection's next request.
  bool reusable() const { return empty() && !refused_; }
  std::size_t held_bytes() const { return held_.size(); }
  // Memory held for a request not yet whole: unused input (an unfinished
  // head too), the parsed head, the room its body was given (the parser
  // reserves what Content-Length announces), and the parser itself while
  // one is under way.
  // Nothing once a request has been taken whole.
  std::size_t buffered() const;
  // What a parser under way costs, beside the bytes it holds.
  static const std::size_t kParsingCost;

 private:
  struct Parsing;
  struct ParsingRoom;
  Event parse(std::string_view data, std::size_t& used);
  Event refuse(Response response, std::string origin);
  Parsing* parsing() const;
  void begin_parsing();
  void end_parsing();

  std::size_t body_limit_;
  std::size_t header_limit_;
  std::string held_;
  // Room for one request's parser, made once and reused by every request
  // this reader parses; the parser itself lives only while a request does.
  std::unique_ptr<ParsingRoom> parsing_;
  bool refused_ = false;
};

}  // namespace tamber::service
