// The body of every response the server writes: a text held in memory, or a byte range
// of an open file read in pieces while it is sent (packages can be large).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace quor::signaldev::detail {

struct ServedBody {
  struct value_type {
    std::string text;
    bool isFile = false;
    bool headOnly = false;  // a HEAD answer: the header says the size, nothing follows
    boost::beast::file file;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  static uint64_t size(const value_type& v) {
    if (v.headOnly) return 0;
    return v.isFile ? v.length : v.text.size();
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) {
      ec = {};
      if (body_.headOnly) return;
      if (body_.isFile) {
        body_.file.seek(body_.offset, ec);
        remain_ = body_.length;
      } else {
        remain_ = body_.text.size();
      }
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (body_.headOnly || remain_ == 0) return boost::none;
      if (!body_.isFile) {
        remain_ = 0;
        return std::pair{const_buffers_type(body_.text.data(), body_.text.size()), false};
      }
      size_t amount = static_cast<size_t>(std::min<uint64_t>(remain_, sizeof buf_));
      size_t n = body_.file.read(buf_, amount, ec);
      if (ec) return boost::none;
      if (n == 0) {  // the file shrank under us
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      remain_ -= n;
      return std::pair{const_buffers_type(buf_, n), remain_ > 0};
    }

   private:
    value_type& body_;
    uint64_t remain_ = 0;
    char buf_[16384];
  };
};

}  // namespace quor::signaldev::detail
