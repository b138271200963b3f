#ifndef SKYRELAY_BASE_CALLBACK_H
#define SKYRELAY_BASE_CALLBACK_H

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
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

// Without arguments no tuple is kept, so a member and its object fit a Callback's inline storage.
template <typename Method, typename Object>
class bound_member<Method, Object> {
 public:
  bound_member(Method method, Object* object) : m_method(method), m_object(object) {}

  decltype(auto) operator()() const { return std::invoke(m_method, m_object); }

 private:
  Method m_method;
  Object* m_object;
};

}  // namespace internal

// Makes the shared holder of the bound call f.
template <typename F>
std::shared_ptr<internal::callback_data_base> make_callback_info(F f) {
  return std::make_shared<internal::callback_data<F>>(std::move(f));
}

// A copyable handle on one bound call: what a task of base::MessageLoop runs. A default-made callback
// is null. Copies may be made and destroyed on any thread; the bound call is destroyed with the last
// copy.
//
// A small bound call whose copies cannot be told apart (trivially copied and destroyed: a member
// with its object pointer, a lambda capturing pointers) is kept inside the callback itself, so that
// making and posting it allocates nothing. Every other bound call lives once in a shared holder.
class Callback {
 public:
  Callback() noexcept { new (m_storage) Shared(); }

  // From any call that can be invoked without arguments, e.g. boost::bind(&Foo::Bar, this, value).
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Callback> &&
                                        std::is_invocable_v<const std::decay_t<F>&>>>
  explicit Callback(F&& f) {
    using Call = std::decay_t<F>;
    if constexpr (kFitsInline<Call>) {
      new (m_storage) Call(std::forward<F>(f));
      m_invoke = &InvokeInline<Call>;
    } else {
      new (m_storage) Shared(make_callback_info(Call(std::forward<F>(f))));
    }
  }

  explicit Callback(std::shared_ptr<internal::callback_data_base> data) noexcept {
    new (m_storage) Shared(std::move(data));
  }

  Callback(const Callback& other) noexcept : m_invoke(other.m_invoke) {
    if (m_invoke != nullptr) {
      std::memcpy(m_storage, other.m_storage, sizeof(m_storage));
    } else {
      new (m_storage) Shared(other.shared());
    }
  }

  Callback(Callback&& other) noexcept : m_invoke(other.m_invoke) {
    if (m_invoke != nullptr) {
      std::memcpy(m_storage, other.m_storage, sizeof(m_storage));
      other.m_invoke = nullptr;
      new (other.m_storage) Shared();
    } else {
      new (m_storage) Shared(std::move(other.shared()));
    }
  }

  Callback& operator=(const Callback& other) noexcept {
    if (this != &other) {
      Callback copy(other);
      *this = std::move(copy);
    }
    return *this;
  }

  Callback& operator=(Callback&& other) noexcept {
    if (this != &other) {
      this->~Callback();
      new (this) Callback(std::move(other));
    }
    return *this;
  }

  ~Callback() {
    if (m_invoke == nullptr) {
      shared().~Shared();
    }
  }

  // Runs the bound call; does nothing when the callback is null.
  void Run() const {
    if (m_invoke != nullptr) {
      m_invoke(m_storage);
    } else if (const Shared& data = shared()) {
      data->run();
    }
  }

  bool is_null() const { return m_invoke == nullptr && !shared(); }

  // True when both are null; false when only this one is null; otherwise the holders decide (bound
  // calls never compare equal).
  bool Equals(const Callback& other) const {
    if (is_null()) {
      return other.is_null();
    }
    if (m_invoke != nullptr) {
      return false;
    }
    return shared()->equals(other.m_invoke != nullptr ? nullptr : other.shared().get());
  }

 private:
  using Shared = std::shared_ptr<internal::callback_data_base>;
  static constexpr std::size_t kInlineSize = 24;
  static constexpr std::size_t kInlineAlign = alignof(void*);

  template <typename F>
  static constexpr bool kFitsInline = sizeof(F) <= kInlineSize && alignof(F) <= kInlineAlign &&
                                      std::is_trivially_copy_constructible_v<F> &&
                                      std::is_trivially_destructible_v<F>;

  template <typename F>
  static void InvokeInline(const unsigned char* storage) {
    static_cast<void>(std::invoke(*std::launder(reinterpret_cast<const F*>(storage))));
  }

  Shared& shared() { return *std::launder(reinterpret_cast<Shared*>(m_storage)); }
  const Shared& shared() const { return *std::launder(reinterpret_cast<const Shared*>(m_storage)); }

  // Null: m_storage holds a Shared holder (empty when the callback is null). Otherwise m_storage
  // holds the bound call itself and m_invoke runs it.
  void (*m_invoke)(const unsigned char*) = nullptr;
  alignas(kInlineAlign) unsigned char m_storage[kInlineSize];
  static_assert(sizeof(Shared) <= kInlineSize && alignof(Shared) <= kInlineAlign);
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
  return Callback(Bound(method, object, std::forward<Args>(args)...));
}

}  // namespace base

#endif  // SKYRELAY_BASE_CALLBACK_H
