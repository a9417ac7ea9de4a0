package com.zel.pavo.util;

public class PvUint32 extends PvDataType {
    private final int data;

    public PvUint32(int data) { this.data = data; }

    public int getType() { return 3; }

    public int getJniData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvUint32 && Integer.compare(((PvUint32) o).data, data) == 0;
    }

    public int hashCode() { return Integer.hashCode(data); }

    public String toString() { return "PvUint32(" + data + ")"; }
}
