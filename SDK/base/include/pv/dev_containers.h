// Small containers of untyped data pointers. The containers never own the
// data: they store the pointers and free only their own element records
// (also when a non-empty container is destroyed). They take no locks; their
// user serialises access.
#ifndef PV_DEV_CONTAINERS_H
#define PV_DEV_CONTAINERS_H

#include <pv/cu_base.h>

// A circular doubly linked list whose sentinel is itsHead; an element is
// found by the identity of its data pointer.
class PV_EXPORT CEqualitySequenceV1 {
  public:
    struct Link {
        Link *pItsNext;
        Link *pItsPrev;
    };

    class PV_EXPORT CEqualitySequenceElement : public Link {
      public:
        explicit CEqualitySequenceElement(void *data) : Link{nullptr, nullptr}, pItsData(data) {}
        virtual ~CEqualitySequenceElement();
        void *pItsData;
    };

    // Stands on an element, on the sentinel (the position after the last
    // element, used only for insertion) or nowhere (invalid).
    class PV_EXPORT Cursor {
      public:
        Cursor() : pItsElement(nullptr) {}
        virtual ~Cursor();
        bool isValid() const { return pItsElement != nullptr; }
        Link *pItsElement;
    };

    CEqualitySequenceV1();
    ~CEqualitySequenceV1();
    CEqualitySequenceV1(const CEqualitySequenceV1 &) = delete;
    CEqualitySequenceV1 &operator=(const CEqualitySequenceV1 &) = delete;

    int count() const { return itsCount; }

    // Walking: first element (false and invalid when empty); next element
    // (false and invalid past the last one); the sentinel.
    bool setToFirst(Cursor &cursor) const;
    bool setToNext(Cursor &cursor) const;
    void setToEnd(Cursor &cursor) const;
    // The data pointer under the cursor; null when invalid or on the sentinel.
    void *dataAt(const Cursor &cursor) const;

    // First element whose data pointer is data.
    bool locate(const void *data, Cursor &cursor) const;
    // Inserts before the cursor's element (before the sentinel: at the end)
    // and moves the cursor onto the new element.
    void addAsPrevious(void *data, Cursor &cursor);
    // Unlinks and frees the element record (not the data); the cursor
    // becomes invalid.
    void removeAt(Cursor &cursor);
    // Removes every element for which predicate(data, arg) is non-zero, in
    // one walk that shows the predicate every element once, in order.
    int removeAll(int (*predicate)(void *data, void *arg), void *arg);

  protected:
    int itsCount;
    Link itsHead;

  private:
    bool onSentinel(const Cursor &cursor) const { return cursor.pItsElement == &itsHead; }
};

// A set in ascending key order; a second element with an equal key is
// refused. Both functions are given at construction.
class PV_EXPORT CKeySortedSetV1 : public CEqualitySequenceV1 {
  public:
    using KeyFunction = const void *(*)(const void *data);
    using CompareFunction = int (*)(const void *key1, const void *key2);

    CKeySortedSetV1(KeyFunction key, CompareFunction compare);

    // 1 when inserted, 0 when an element with an equal key is present.
    int add(void *data);
    bool locateElementWithKey(const void *key, Cursor &cursor) const;

  private:
    KeyFunction pItsKeyFunction;
    CompareFunction pItsCompareFunction;
};

#endif
