#!/usr/bin/env python3
"""The installer speaks Russian: the texts that NSIS itself shows (captions,
buttons, the folder page, read from the built installer's header) come from
its Russian language file, none from the English one, and our own texts are
there as written. check_installer.py holds the installed uninstaller to the
same (UNINSTALLER).

Usage: check_installer_language.py tamber-setup.exe
"""

import sys

from nsis_header import header, holds
from wine_check import verdict

# NSIS's own texts, as its Russian language file words them, and the same
# places in its English file, of which none may be left: the installer's,
# then those only the uninstaller's header holds.
INSTALLER = {
    "russian": ["Установка ", "Удаление ", ": Папка установки", "&Далее >", "< &Назад", "Отмена",
                "&Установить", "&Закрыть"],
    "english": [" Setup", ": Installation Folder", "&Next >", "< &Back", "Cancel", "&Install", "&Close",
                "Space required"],
}
UNINSTALLER = {
    "russian": ["Удаление ", ": Подтверждение", "Уд&алить", "Отмена",
                # ours, the name in the nominative
                "Удаление программы «Перемигалка»", "Программа «Перемигалка» будет удалена с этого компьютера."],
    "english": ["Uninstall $", ": Confirmation", "&Uninstall", "Cancel"],
    # NSIS's own sentence, which declines the name wrongly
    "never": ["Программа удалит ", "будет удалена из вашего ПК"],
}
# Ours, the program's name always in the nominative.
OWN = ["Запускать при входе в Windows", "/AUTOSTART принимает 0 или 1.",
       "Программа «Перемигалка» всё ещё запущена. Закрой её и попробуй ещё раз.",
       "Для работы нужен Microsoft Edge WebView2 Runtime.",
       "Установка программы «Перемигалка»",
       "Программа «Перемигалка» будет установлена в эту папку.",
       "Папка для программы «Перемигалка»:"]
# NSIS's stock sentences that decline the name wrongly ("Программа установит
# Перемигалка ..."), and buttons named whose labels are Windows' own.
NEVER = ["Программа установит ", "Программа удалит ", "Укажите папку для установки ",
         "будет удалена из вашего ПК", "«Повторить»", "\"Повторить\""]


def language_failures(block, texts, what):
    failures = [f"{what}: no {text!r}" for text in texts["russian"] if not holds(block, text)]
    failures += [f"{what}: English {text!r}" for text in texts["english"] if holds(block, text)]
    failures += [f"{what}: still {text!r}" for text in texts.get("never", []) if holds(block, text)]
    return failures


def main(argv):
    block = header(argv[0])
    failures = language_failures(block, INSTALLER, "installer")
    failures += [f"installer: no {text!r}" for text in OWN if not holds(block, text)]
    failures += [f"installer: still {text!r}" for text in NEVER if holds(block, text)]
    return verdict(failures, "the installer's own texts and ours are Russian")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
