/* Stands in for the NVIDIA driver library libcuda.so.1; its one export tells it apart. */
int zk_fake_cuda_driver(void) { return 1; }
