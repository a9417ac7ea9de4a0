package com.zel.pavo.util;

public class PvFloat64 extends PvDataType {
    private final double data;

    public PvFloat64(double data) { this.data = data; }

    public int getType() { return 7; }

    public double getData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvFloat64 && Double.compare(((PvFloat64) o).data, data) == 0;
    }

    public int hashCode() { return Double.hashCode(data); }

    public String toString() { return "PvFloat64(" + data + ")"; }
}
