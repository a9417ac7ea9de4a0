package com.zel.pavo.util;

public class PvInt64 extends PvDataType {
    private final long data;

    public PvInt64(long data) { this.data = data; }

    public int getType() { return 4; }

    public long getData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvInt64 && Long.compare(((PvInt64) o).data, data) == 0;
    }

    public int hashCode() { return Long.hashCode(data); }

    public String toString() { return "PvInt64(" + data + ")"; }
}
