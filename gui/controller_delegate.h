#pragma once

#include <string>

// What the controller asks of the window. The window implements it; the
// controller holds a plain pointer and never owns or frees it. Calls made on
// the library's event thread reach the window as queued signals, so
// CurrentPage can still give the page shown before a selection just made.
class CControllerDelegate {
 public:
  virtual void SelectPage(int page) = 0;
  // A page's sub-state: busy, field error, splash text.
  virtual void SetPageMode(int page, int mode) = 0;
  virtual void SelectPreviousPage() = 0;
  virtual int CurrentPage() = 0;
  // Opens the text editor of that computer (empty device id) or device row.
  virtual void EditItem(const std::string& node_id, const std::string& device_id) = 0;
  virtual void ShowDialogNotification(int type, const std::string& caption,
                                      const std::string& header, const std::string& text) = 0;
  // Notification bar on the current page: type 0 information, 1 error.
  virtual void ShowPageNotification(int type, const std::string& text) = 0;
  // Why no link to the service can be made, for the no-service page; empty
  // gives the page its usual text.
  virtual void ShowServiceProblem(const std::string& cause) = 0;
  virtual void RefreshDevices() = 0;

 protected:
  ~CControllerDelegate() = default;
};

// Stands in while no window is attached: does nothing, shows page 0.
class NoopControllerDelegate final : public CControllerDelegate {
 public:
  // The one instance every controller shares.
  static NoopControllerDelegate& Instance();

  void SelectPage(int) override {}
  void SetPageMode(int, int) override {}
  void SelectPreviousPage() override {}
  int CurrentPage() override { return 0; }
  void EditItem(const std::string&, const std::string&) override {}
  void ShowDialogNotification(int, const std::string&, const std::string&,
                              const std::string&) override {}
  void ShowPageNotification(int, const std::string&) override {}
  void ShowServiceProblem(const std::string&) override {}
  void RefreshDevices() override {}
};
