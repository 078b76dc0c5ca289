#pragma once
// The client of a storage array's REST API: logs in with a user name and password, keeps the bearer
// token (a 401 reply leads to one new login and one repeated request), lists volumes and makes or
// deletes the copy of a volume that a backup reads (a volume snapshot and a clone volume based on it,
// mapped to the source's hosts and ports). It speaks https only; the password and the token never reach
// a log line. Nothing is thrown to the caller: failures are answered with false or an empty value.
#include <cstdint>
#include <string>
#include <vector>

#include "module_framework/storage_array/curl_client.h"

namespace voduvuva {
namespace modules_common {

class TatlinAPI {
 public:
  struct ConnectInfo {
    std::string host;  // scheme, host and optional port; request paths are appended directly
    std::string login;
    std::string password;
    std::uint64_t timeout = 0;  // seconds: the budget of each wait
  };

  // One volume of the array.
  struct DeviceInfo {
    std::vector<std::string> hosts;
    std::vector<std::string> ports;
    std::string id;
    std::string wwid;  // without a leading "naa."
    std::string writeCache;
    std::string readCache;
    std::string addressing;
    std::string state;
  };

  // A copy made for a backup; three empty texts when it failed.
  struct ResourceCopy {
    std::string wwid;         // the clone volume's WWID
    std::string volume_id;    // the clone volume's id
    std::string snapshot_id;  // the volume snapshot on which the clone is based
  };

  TatlinAPI() = default;
  TatlinAPI(const TatlinAPI&) = delete;
  TatlinAPI& operator=(const TatlinAPI&) = delete;
  virtual ~TatlinAPI() = default;

  // Replaces the connection data (the token of an earlier login goes with it) and logs in.
  bool setConnectInfo(const ConnectInfo& info);
  bool makeLogin();
  std::vector<DeviceInfo> listVolumes();
  // True when every snapshot of the volume is ready.
  bool checkExistingSnapshotsReady(const std::string& volume);
  // The id of the new snapshot; empty on failure.
  std::string makeVolumeSnapshot(const std::string& volume);
  // The clone once it is ready; an empty record on failure.
  DeviceInfo makeVolumeClone(const DeviceInfo& source, const std::string& snapshot);
  bool connectVolume(const std::string& volume, const std::vector<std::string>& hosts,
                     const std::vector<std::string>& ports);
  // The whole copy of the volume with that WWID; what was made on the array is deleted again when a
  // later step fails.
  ResourceCopy makeResourceCopy(const std::string& wwid);
  // Deletes the clone, then the snapshot; an empty id is a part that was never made.
  bool deleteResourceCopy(const ResourceCopy& copy);

 protected:
  // The wait between two looks at the array.
  virtual void pause(std::uint64_t seconds);

 private:
  struct Reply {
    long status = 0;  // 0 when no request could be made
    std::string body;
  };

  Reply sendRequest(const std::string& url, Curl::RequestType type, const std::string& body);
  Curl::Headers authHeaders() const;
  // The text with the password and the token masked.
  std::string loggable(const std::string& text) const;

  ConnectInfo connect_info;
  std::string token;
  Curl curl;
};

}  // namespace modules_common
}  // namespace voduvuva
