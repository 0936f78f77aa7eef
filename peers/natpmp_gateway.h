#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>

// A NAT-PMP gateway through libnatpmp: the socket is connected to the gateway,
// so only its datagrams arrive; each answer is checked for the length and kind
// that the request calls for before the library reads it.
namespace corvane::Net::NATT {

class NatPmpGateway {
 public:
  // Answers of the wrong length or kind (the library's own codes are negative
  // and above -100).
  static constexpr int kWrongLength = -1001;
  static constexpr int kWrongKind = -1002;
  static constexpr long kWaitMs = 500;

  NatPmpGateway();
  ~NatPmpGateway();
  NatPmpGateway(const NatPmpGateway&) = delete;
  NatPmpGateway& operator=(const NatPmpGateway&) = delete;

  int Init(const boost::asio::ip::address_v4& gateway);
  int SendPublicAddressRequest();
  int SendMappingRequest(uint16_t private_port, uint16_t public_port, uint32_t lifetime);

  // Waits kWaitMs for the answer to the last request. `answered` false: nothing
  // came (result 0). Otherwise the library's read result, or one of the codes
  // above; 0 with the values filled.
  int ReadPublicAddress(bool& answered, boost::asio::ip::address_v4& address);
  int ReadMapping(bool& answered, uint16_t& private_port, uint16_t& public_port);

  static const char* ErrorText(int code);

 private:
  struct Data;
  int Read(bool& answered, size_t length, int type, void* response);
  std::unique_ptr<Data> data_;
};

}  // namespace corvane::Net::NATT
