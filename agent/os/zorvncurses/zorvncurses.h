#pragma once

// A thin layer over ncurses for the control tool's monitor: one main window that puts the
// terminal into curses mode while anything holds it, child windows placed on it, and the few
// drawing operations the monitor needs. Single-threaded.

#include <memory>
#include <string>
#include <utility>

typedef struct _win_st WINDOW;

namespace zorv::ncurses {

class Window {
public:
    explicit Window(WINDOW* handle) : m_handle(handle) {}

    // Rows, then columns. Every operation throws std::runtime_error "Uninitialized ncurses
    // window" without a handle; ncurses' own results are ignored.
    std::pair<int, int> size() const;
    void refresh();
    void move(int row, int column);
    void addString(std::string const& text);
    void addBorder();
    void erase();

protected:
    WINDOW* handle() const;
    WINDOW* m_handle = nullptr;
};

class ChildWindow;

class MainWindow : public Window, public std::enable_shared_from_this<MainWindow> {
public:
    // The one main window: the existing one while anything holds it, else a new one (which
    // puts the terminal into curses mode).
    static std::shared_ptr<MainWindow> get();
    ~MainWindow();
    MainWindow(MainWindow const&) = delete;
    MainWindow& operator=(MainWindow const&) = delete;

    std::shared_ptr<ChildWindow> child(int rows, int columns, int row, int column);

    // True while a main window exists, that is while the terminal is in curses mode.
    static bool active();
    // Gives the terminal back (endwin) when curses mode is on; for a signal handler that is
    // about to end the process. Async-signal-safe as far as ncurses' endwin is.
    static void restoreTerminal() noexcept;

private:
    MainWindow();
};

class ChildWindow : public Window {
public:
    ChildWindow(int rows, int columns, int row, int column, std::shared_ptr<MainWindow> main);
    ~ChildWindow();
    ChildWindow(ChildWindow const&) = delete;
    ChildWindow& operator=(ChildWindow const&) = delete;

private:
    std::shared_ptr<MainWindow> m_main;
};

} // namespace zorv::ncurses
