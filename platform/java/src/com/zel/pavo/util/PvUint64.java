package com.zel.pavo.util;

public class PvUint64 extends PvDataType {
    private final long data;

    public PvUint64(long data) { this.data = data; }

    public int getType() { return 5; }

    public long getJniData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvUint64 && Long.compare(((PvUint64) o).data, data) == 0;
    }

    public int hashCode() { return Long.hashCode(data); }

    public String toString() { return "PvUint64(" + data + ")"; }
}
