/*
 * Maps each editing command to its fixed Russian menu label, whatever the system language. Any
 * value outside the enum gives an empty view.
 */
#include "editing_labels.h"

namespace tamber {

std::string_view editing_label(EditingCommand command) {
  switch (command) {
    case EditingCommand::cut: return "Вырезать";
    case EditingCommand::copy: return "Копировать";
    case EditingCommand::paste: return "Вставить";
    case EditingCommand::delete_text: return "Удалить";
    case EditingCommand::select_all: return "Выделить всё";
    case EditingCommand::insert_emoji: return "Вставить эмодзи";
  }
  return {};
}

}  // namespace tamber
