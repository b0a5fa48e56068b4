// What people read of a failure: the error's own words, without the code
// and library source location Boost appends to its system errors.
#include "core/base/error_text.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace pyx {
namespace {

TEST(ErrorText, DropsTheBracketedCodeAndLocationOnly) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"connect: Connection refused [system:111 at /usr/include/boost/asio/detail/reactive_socket_service.hpp:587:33 "
       "in function 'connect']",
       "connect: Connection refused"},
      {"read: End of file [asio.misc:2]", "read: End of file"},
      {"update 7: Not a zip archive", "update 7: Not a zip archive"},
      // Brackets that are the error's own words stay.
      {"no archive for it in [feed]", "no archive for it in [feed]"},
      {"bad value [Race 1:2]", "bad value [Race 1:2]"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutErrorLocation(c.text), c.shown) << c.text;
}

TEST(ErrorText, ARealBoostSystemErrorReadsAsItsMessage) {
  const boost::system::system_error refused(boost::asio::error::connection_refused, "connect");
  const std::string shown = errorText(std::make_exception_ptr(refused));
  EXPECT_EQ(shown.find('['), std::string::npos) << shown;
  EXPECT_NE(shown.find("onnection refused"), std::string::npos) << shown;
  EXPECT_EQ(errorText(std::exception_ptr{}), "unknown error");
  EXPECT_EQ(errorText(std::make_exception_ptr(42)), "unknown error");
}

}  // namespace
}  // namespace pyx
