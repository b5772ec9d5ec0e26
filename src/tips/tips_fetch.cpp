#include "src/tips/tips_fetch.hpp"

#include <chrono>
#include <utility>

namespace teko {

TipsFetch tips_fetch_over(std::shared_ptr<WebClient> http, std::string folder) {
  return [http = std::move(http), folder = std::move(folder)](const std::string& name) -> Result<std::string> {
    if (!http) return Failure{"sin cliente HTTP"};
    const std::string url = http->endpoint(folder + name);
    WebRequest request = WebRequest::get(url, {}, std::chrono::seconds(20));
    // The list of tips is a few KB; a video takes the client's general bound.
    if (name == "manifest.json") request.max_body = kTipsManifestMaxBytes;
    WebResponse r = http->fetch(std::move(request));
    if (!r.ok()) return Failure{r.error};
    if (r.status < 200 || r.status > 299) return Failure{http_status_text(r.status) + " en " + url};
    return std::move(r.body);
  };
}

}  // namespace teko
