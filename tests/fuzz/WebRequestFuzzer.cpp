// Bytes from a client of the web user interface: the request parser, fed in two pieces as a socket
// may deliver them, then the handler of a complete request (routing, host and origin checks, form
// decoding, the file lookup in the web root) with an action delegate that reads every parameter.

#include <exception>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "web/request_handler.h"
#include "web/request_parser.h"

using http::server::reply;
using http::server::request;
using http::server::request_handler;
using http::server::request_parser;

namespace {

struct WebRoot {
  WebRoot() : index("en/index.html") {
    index.Write("<html>index</html>");
    test_support::WriteFile(index.folder() + "/de/index.html", "<html>de</html>");
  }
  fuzz::ScratchFile index;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  static WebRoot root;
  static request_handler handler(root.index.folder(), [](const std::string& name, const request_handler::Params& params,
                                                          request_handler::Params& results) {
    std::string all = name;
    for (const auto& item : params) all += item.first + item.second;
    results["content"] = "{\"length\":" + std::to_string(all.size()) + "}";
  });
  handler.set_port(8000);
  if (size == 0) return 0;

  // The first byte says where the socket cut the rest.
  const std::string text = fuzz::Text(data + 1, size - 1);
  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  request_parser parser(4096, 4096);
  request req;
  req.raw = text;
  // Mostly an administrator, so that the checks behind that one are reached too.
  req.peer_known = data[0] % 8 != 0;
  req.peer_uid = data[0] % 8 == 1 ? 4242 : 0;
  auto result = parser.parse(req, text.data(), text.data() + cut);
  if (boost::indeterminate(result.first)) result = parser.parse(req, text.data() + cut, text.data() + text.size());
  if (result.first) {
    reply rep;
    try {
      handler.handle_request(req, rep);
    } catch (const std::exception&) {
      // The connection answers 500 for these.
    }
    rep.to_buffers();
  } else if (!result.first) {
    reply::stock_reply(parser.error()).to_buffers();
  }

  // Form decoding on its own, over the whole text.
  std::string decoded;
  http::server::DecodeFormValue(text, decoded);
  request_handler::url_decode(text, decoded);
  std::string name;
  request_handler::uri_decode(text, name);
  parser.GetItem("username=", text);
  return 0;
}
