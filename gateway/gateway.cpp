#include "gateway/gateway.h"

#include "artnet/addressing.h"
#include "gateway/status_texts.h"

namespace veltrane::gateway {

Gateway::Gateway(ports::DriverLibrary& library, artnet::AdapterLister& adapters,
                 artnet::DatagramSender& sender)
    : library_(library),
      adapters_(adapters),
      node_(frames_, sender, *this, network_),
      ports_(library, frames_),
      viewer_(frames_) {
  ports_.SetView(this);
}

void Gateway::FormCreate() {
  // 1.
  for (auto& f : frames_.PortOutFrame) f = {};
  for (auto& f : frames_.PortInFrame) f = {};
  node_.ClearInputCopies();
  // 2., 3. and 6.: both flags false, the interface boxes at "No Interface",
  // the mode boxes at "0: Standby", every PortSerial "0000000000000000".
  ports_.Reset();
  for (int p = 1; p <= ports::kPortCount; ++p) ShowPort(p);
  // 1., 3.-5.: ViewerShown zero, DMXOutBox at "DMX Port 1 Output",
  // ViewerSource 0, a white picture.
  viewer_.Reset();
  ShowViewer({kViewerWidth, 0, kViewerWidth - 1});
  // 7.
  library_.RegisterInterfaceChangeNotification([this] { OnInterfaceChange(); });
  library_.RegisterInputChangeNotification([this] { OnInputChange(); });
  // 8.
  InitGateway();
}

void Gateway::InitGateway() {
  // 1.-10.
  node_.InitGatewayDefaults();
  // 11.
  network_.ArtNICBoxItems = artnet::AdapterItems(adapters_.ListAdapterMacs());
  network_.ArtNICBoxIndex = -1;
  // 12.
  network_.CustomIPFallback = network_.ArtCustomIP;
  network_.CustomMaskFallback = network_.ArtCustomSubnetmask;
  // 13. With the default reply policy this sends nothing.
  if (!network_.ArtNICBoxItems.empty()) {
    network_.ArtNICBoxIndex = 0;
    ArtNICBoxChange();
  }
  // 14.
  network_.ArtSubnetBox = 0;
  network_.UniOutBox.fill(0);
  network_.UniInBox.fill(0);
  NetworkFormChanged();
  // 15.
  node_.ReplyToController();
}

void Gateway::FormCloseQuery() {
  if (viewer_.Running()) SHDMXBtClick();
}

void Gateway::FormDestroy() {
  library_.CloseAllLinks();
  library_.UnregisterInputChangeNotification();
  library_.UnregisterInterfaceChangeNotification();
}

void Gateway::ArtNICBoxChange() {
  artnet::ArtNICBoxChange(network_, node_.state(), *this, node_);
}

void Gateway::ArtCustomIPEnter() {
  artnet::ArtCustomIPEnter(network_);
}

void Gateway::ArtCustomSubnetmaskEnter() {
  artnet::ArtCustomSubnetmaskEnter(network_);
}

void Gateway::UniInOutBoxChange() {
  artnet::UniInOutBoxChange(network_, node_.state(), *this, node_);
}

void Gateway::SHDMXBtClick() {
  ShowViewer(viewer_.SHDMXBtClick());
}

void Gateway::DMXOutBoxChange() {
  viewer_.DMXOutBoxChange();
  ShowViewer({});
}

void Gateway::OutViewImageMouseMove(int x, int y) {
  viewer_.OutViewImageMouseMove(x, y);
  ShowViewer({});
}

void Gateway::ViewerRefresh() {
  const DrawnColumns drawn = viewer_.RefreshPass();
  if (drawn.count > 0) ShowViewer(drawn);
}

void Gateway::RefreshAddressDisplay() {
  status_.ArtProgIndicator = AddressSourceText(node_.state());
  status_.UniverseAddressSettings = AddressSettingsText(node_.state());
  if (view_ != nullptr) view_->ShowStatus();
}

void Gateway::RefreshNameDisplay() {
  status_.NameSettings = NameSettingsText(node_.state());
  if (view_ != nullptr) view_->ShowStatus();
}

void Gateway::RefreshMergeIndicators() {
  for (int p = 1; p <= ports::kPortCount; ++p) {
    status_.MeI[p - 1] = MergeIndicatorText(node_.state(), p);
  }
  if (view_ != nullptr) view_->ShowStatus();
}

void Gateway::RefreshInputIndicators() {
  for (int p = 1; p <= ports::kPortCount; ++p) {
    status_.InD[p - 1] = InputIndicatorText(node_.state(), p);
  }
  if (view_ != nullptr) view_->ShowStatus();
}

void Gateway::SetLampColour(artnet::LampColour colour) {
  status_.Lamp = colour;
  if (view_ != nullptr) view_->ShowLamp();
}

void Gateway::NetworkFormChanged() {
  if (view_ != nullptr) view_->ShowNetworkForm();
}

}  // namespace veltrane::gateway
