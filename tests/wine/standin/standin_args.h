#pragma once
// The small objects the stand-in hands to event handlers.

#include <string>
#include <vector>

#include "standin.h"

namespace standin {

struct NavigationArgs : Object {
  std::string uri;
  BOOL cancel = FALSE;
};
struct Request : Object {
  std::string uri;
};
struct Response : Object {
  int status = 0;
  std::string reason;
  std::string headers;
  std::string body;
};
struct ResourceArgs : Object {
  Request* request = nullptr;
  Response* response = nullptr;
};
struct MessageArgs : Object {
  std::string source;
  std::string json;
};
struct FailureArgs : Object {
  COREWEBVIEW2_PROCESS_FAILED_KIND failure{};
};
struct MenuItem : Object {
  std::string name;
  COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND item_kind{};
};
struct MenuItems : Object {
  std::vector<MenuItem*> items;
};
struct MenuArgs : Object {
  MenuItems* items = nullptr;
  BOOL handled = FALSE;
};

NavigationArgs* make_navigation_args(std::string uri);
ResourceArgs* make_resource_args(std::string uri);
Response* make_response();
MessageArgs* make_message_args(std::string source, std::string json);
FailureArgs* make_failure_args(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
MenuArgs* make_menu_args(const std::vector<std::string>& names);

template <class T>
void drop(T* object) {
  if (object) release(object);
}

}  // namespace standin
