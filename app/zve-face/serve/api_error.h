// A request the server refuses: an HTTP status and a message for the JSON
// body {"error": message}.
#ifndef ZVE_FACE_SERVE_API_ERROR_H
#define ZVE_FACE_SERVE_API_ERROR_H

#include <stdexcept>
#include <string>

namespace zveserve {

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_API_ERROR_H
