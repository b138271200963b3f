#ifndef SKYRELAY_BASE_CALLBACK_H
#define SKYRELAY_BASE_CALLBACK_H

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace base {
namespace internal {

// Holder of one bound call. Copies of a Callback share one holder; the bound call never changes.
class callback_data_base {
 public:
  virtual ~callback_data_base() = default;
  virtual void run() const = 0;
  virtual bool equals(const callback_data_base& other) const = 0;
  virtual bool equals(const callback_data_base* other) const = 0;
};

// Holds any bound call F by value (a boost::bind result, a member binding made by base::Bind, a
// lambda). run() invokes it and drops the result, so a bool member's answer is ignored.
template <typename F>
class callback_data final : public callback_data_base {
 public:
  explicit callback_data(F f) : m_call(std::move(f)) {}

  void run() const override { static_cast<void>(std::invoke(m_call)); }
  bool equals(const callback_data_base&) const override { return false; }
  bool equals(const callback_data_base*) const override { return false; }

 private:
  const F m_call;
};

// A member function bound to a plain object pointer and to copies of its arguments. The object is
// neither owned nor counted; the argument values live as long as the binding and are passed to the
// member as const lvalues on every run.
template <typename Method, typename Object, typename... Args>
class bound_member {
 public:
  bound_member(Method method, Object* object, Args... args)
      : m_method(method), m_object(object), m_args(std::move(args)...) {}

  decltype(auto) operator()() const {
    return std::apply(
        [this](const Args&... args) -> decltype(auto) { return std::invoke(m_method, m_object, args...); },
        m_args);
  }

 private:
  Method m_method;
  Object* m_object;
  std::tuple<Args...> m_args;
};

}  // namespace internal

// Makes the shared holder of the bound call f.
template <typename F>
std::shared_ptr<internal::callback_data_base> make_callback_info(F f) {
  return std::make_shared<internal::callback_data<F>>(std::move(f));
}

// A shared, copyable handle on one bound call: what a task of base::MessageLoop runs. A default-made
// callback is null. Copies may be made and destroyed on any thread; the bound call is destroyed with
// the last copy.
class Callback {
 public:
  Callback() = default;

  // From any call that can be invoked without arguments, e.g. boost::bind(&Foo::Bar, this, value).
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Callback> &&
                                        std::is_invocable_v<const std::decay_t<F>&>>>
  explicit Callback(F&& f) : m_data(make_callback_info(std::decay_t<F>(std::forward<F>(f)))) {}

  explicit Callback(std::shared_ptr<internal::callback_data_base> data) : m_data(std::move(data)) {}

  // Runs the bound call; does nothing when the callback is null.
  void Run() const {
    if (m_data) {
      m_data->run();
    }
  }

  bool is_null() const { return !m_data; }

  // True when both are null; false when only this one is null; otherwise the holders decide (bound
  // calls never compare equal).
  bool Equals(const Callback& other) const {
    if (!m_data) {
      return !other.m_data;
    }
    return m_data->equals(other.m_data.get());
  }

 private:
  std::shared_ptr<internal::callback_data_base> m_data;
};

// Binds a member function of any class, result and parameters to an object pointer and argument
// values, copied once here:  base::Bind(&ProxyBackend::DoCheckJobForPrinter, this, printer_id).
// The object must outlive every copy of the callback that may still run.
template <typename Method, typename Object, typename... Args>
Callback Bind(Method method, Object* object, Args&&... args) {
  static_assert(std::is_member_function_pointer_v<Method>, "base::Bind binds member functions");
  using Bound = internal::bound_member<Method, Object, std::decay_t<Args>...>;
  static_assert(std::is_invocable_v<Method, Object*, const std::decay_t<Args>&...>,
                "the member cannot be called with the bound arguments as const values");
  return Callback(make_callback_info(Bound(method, object, std::forward<Args>(args)...)));
}

}  // namespace base

#endif  // SKYRELAY_BASE_CALLBACK_H
