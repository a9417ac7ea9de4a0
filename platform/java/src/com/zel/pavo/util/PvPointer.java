package com.zel.pavo.util;

/** A native address carried as a message argument. */
public class PvPointer {
    private final long address;

    public PvPointer(long address) { this.address = address; }

    public long getAddress() { return address; }

    public boolean equals(Object o) { return o instanceof PvPointer && ((PvPointer) o).address == address; }

    public int hashCode() { return Long.hashCode(address); }
}
