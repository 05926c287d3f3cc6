#pragma once
// The devices' web interfaces: a plain and/or a TLS listener per device that
// serve the documents and commands of the device's generation, with Basic
// authentication and the fault switches of DeviceConfig.
#include <memory>
#include <vector>

#include "sim_device.hpp"
#include "tls.hpp"

namespace zqsim {

class HttpDevices {
 public:
  // tls must be given when a device has an HTTPS port; threads is the
  // number of requests served at once over all devices.
  HttpDevices(const std::vector<Device*>& devices, const TlsIdentity* tls, int threads);
  ~HttpDevices();
  HttpDevices(const HttpDevices&) = delete;
  HttpDevices& operator=(const HttpDevices&) = delete;

  // Binds every listener and serves. Throws std::runtime_error naming the
  // listener that could not be set up.
  void start();
  // Stops serving; answers held back by the "slow" fault are given up.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zqsim
