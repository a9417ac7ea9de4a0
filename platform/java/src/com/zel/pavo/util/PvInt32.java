package com.zel.pavo.util;

public class PvInt32 extends PvDataType {
    private final int data;

    public PvInt32(int data) { this.data = data; }

    public int getType() { return 2; }

    public int getData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvInt32 && Integer.compare(((PvInt32) o).data, data) == 0;
    }

    public int hashCode() { return Integer.hashCode(data); }

    public String toString() { return "PvInt32(" + data + ")"; }
}
