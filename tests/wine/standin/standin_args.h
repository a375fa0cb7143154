#pragma once
// The small objects the stand-in hands to event handlers.

#include <functional>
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
  std::string method = "GET";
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
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
  // The answer goes once every handler has returned and every deferral
  // taken meanwhile has been completed.
  int deferrals = 0;
  bool raised = false;
  bool finished = false;
  std::function<void(ResourceArgs*)> finish;
};
struct Deferral : Object {
  ResourceArgs* args = nullptr;
  bool completed = false;
};
struct MessageArgs : Object {
  std::string source;
  std::string json;
  bool is_string = false;  // the page posted a string: this one
  std::string text;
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

struct PermissionArgs : Object {
  std::string uri;
  COREWEBVIEW2_PERMISSION_KIND permission{};
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

NavigationArgs* make_navigation_args(std::string uri);
PermissionArgs* make_permission_args(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind);
ResourceArgs* make_resource_args(std::string uri);
// Answers once the handlers are done (raised) and no deferral is open.
void finish_when_done(ResourceArgs* args);
Response* make_response();
MessageArgs* make_message_args(std::string source, std::string json);
FailureArgs* make_failure_args(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
MenuArgs* make_menu_args(const std::vector<std::string>& names);

template <class T>
void drop(T* object) {
  if (object) release(object);
}

}  // namespace standin
