// Equality sequences and key-sorted sets.
#include <pv/dev_containers.h>

CEqualitySequenceV1::CEqualitySequenceElement::~CEqualitySequenceElement() = default;
CEqualitySequenceV1::Cursor::~Cursor() = default;

CEqualitySequenceV1::CEqualitySequenceV1() : itsCount(0), itsHead{&itsHead, &itsHead} {}

CEqualitySequenceV1::~CEqualitySequenceV1() {
    Link *l = itsHead.pItsNext;
    while (l != &itsHead) {
        Link *next = l->pItsNext;
        delete static_cast<CEqualitySequenceElement *>(l);
        l = next;
    }
}

bool CEqualitySequenceV1::setToFirst(Cursor &cursor) const {
    cursor.pItsElement = itsCount == 0 ? nullptr : itsHead.pItsNext;
    return cursor.isValid();
}

bool CEqualitySequenceV1::setToNext(Cursor &cursor) const {
    if (!cursor.isValid() || onSentinel(cursor)) {
        cursor.pItsElement = nullptr;
        return false;
    }
    Link *next = cursor.pItsElement->pItsNext;
    cursor.pItsElement = next == &itsHead ? nullptr : next;
    return cursor.isValid();
}

void CEqualitySequenceV1::setToEnd(Cursor &cursor) const {
    cursor.pItsElement = const_cast<Link *>(&itsHead);
}

void *CEqualitySequenceV1::dataAt(const Cursor &cursor) const {
    if (!cursor.isValid() || onSentinel(cursor)) return nullptr;
    return static_cast<CEqualitySequenceElement *>(cursor.pItsElement)->pItsData;
}

bool CEqualitySequenceV1::locate(const void *data, Cursor &cursor) const {
    for (setToFirst(cursor); cursor.isValid(); setToNext(cursor))
        if (dataAt(cursor) == data) return true;
    return false;
}

void CEqualitySequenceV1::addAsPrevious(void *data, Cursor &cursor) {
    Link *at = cursor.isValid() ? cursor.pItsElement : &itsHead;
    auto *e = new CEqualitySequenceElement(data);
    e->pItsNext = at;
    e->pItsPrev = at->pItsPrev;
    at->pItsPrev->pItsNext = e;
    at->pItsPrev = e;
    ++itsCount;
    cursor.pItsElement = e;
}

void CEqualitySequenceV1::removeAt(Cursor &cursor) {
    if (!cursor.isValid() || onSentinel(cursor)) return;
    Link *l = cursor.pItsElement;
    l->pItsPrev->pItsNext = l->pItsNext;
    l->pItsNext->pItsPrev = l->pItsPrev;
    delete static_cast<CEqualitySequenceElement *>(l);
    --itsCount;
    cursor.pItsElement = nullptr;
}

int CEqualitySequenceV1::removeAll(int (*predicate)(void *data, void *arg), void *arg) {
    int removed = 0;
    Link *l = itsHead.pItsNext;
    while (l != &itsHead) {
        auto *e = static_cast<CEqualitySequenceElement *>(l);
        if (predicate(e->pItsData, arg) != 0) {
            // Go on from the predecessor, which the removal leaves in place.
            Link *prev = l->pItsPrev;
            Cursor c;
            c.pItsElement = l;
            removeAt(c);
            ++removed;
            l = prev->pItsNext;
        } else {
            l = l->pItsNext;
        }
    }
    return removed;
}

CKeySortedSetV1::CKeySortedSetV1(KeyFunction key, CompareFunction compare)
    : pItsKeyFunction(key), pItsCompareFunction(compare) {}

int CKeySortedSetV1::add(void *data) {
    const void *key = pItsKeyFunction(data);
    Cursor c;
    for (setToFirst(c); c.isValid(); setToNext(c)) {
        int cmp = pItsCompareFunction(key, pItsKeyFunction(dataAt(c)));
        if (cmp == 0) return 0;
        if (cmp < 0) {
            addAsPrevious(data, c);
            return 1;
        }
    }
    setToEnd(c);
    addAsPrevious(data, c);
    return 1;
}

bool CKeySortedSetV1::locateElementWithKey(const void *key, Cursor &cursor) const {
    for (setToFirst(cursor); cursor.isValid(); setToNext(cursor))
        if (pItsCompareFunction(key, pItsKeyFunction(dataAt(cursor))) == 0) return true;
    return false;
}
